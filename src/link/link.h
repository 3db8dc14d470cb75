// Transactions with the module over the active driver: write a request, spin
// on the receive queue until a reply frame is complete or the limit runs out.
// Runs on the caller's thread and never sleeps. Not thread-safe: the receive
// chunk, the ping packet and what the link knows of owed frames are
// process-wide.
//
// Frames that answer no request of the current call. A reply can come after
// its request gave up, and a slow module echoes the pings a handshake repeated
// after the handshake has returned. The link keeps a short queue of such owed
// frames (owed_replies.h), each with the shape of the frame it would be, and
// drops a frame only when it fits an owed entry; a frame that fits none is the
// answer. The wire has no sequence numbers, so a frame is told apart only by
// its shape: a reply later than kLateReplyMs past its wait, or a second copy
// of one (a module that answers twice), that arrives after a request of its
// shape was written is taken as that request's answer. For a module that
// answers in order and at most once, with late replies coming within
// kLateReplyMs of their wait running out, it holds these properties:
//   P1  a frame that answers an earlier request or a surplus ping is never
//       returned as a later request's answer when it arrives before that
//       answer;
//   P2  after any sequence of faults (replies or echoes lost, late or cut
//       short), once the module answers each request promptly and whole, at
//       most one call fails and an unlimited wait returns normally;
//   P3  the bytes written are exactly the requests and the handshake's pings;
//   P4  with nothing owed and nothing waiting before the request, every
//       status is the one the plain transaction gives.
// P1 needs one wait that the plain transaction does not have: before a
// request whose answer could be taken for a frame still owed (the same
// request again, say), or while a frame is still in progress, the link waits
// for that frame, at most kLateReplyMs, before it writes.
#pragma once

#include <array>
#include <cstdint>

#include "driver/driver.h"
#include "link/frame.h"
#include "protocol/commands.h"
#include "link/streamed_reply.h"

namespace usbdaq::link {

enum PollResult : int {
    PollComplete = 0,    // a reply frame was completed
    PollReadError = 3,   // the driver's read failed
    PollBusy = 5,        // bytes still waiting when the read window ran out
    PollNoData = 100,    // no bytes waiting
    PollIncomplete = 101,// every waiting byte consumed, frame not complete
    PollQueueError = 102,// the queue-status call failed
    PollGone = 103,      // the queue-status or read call said the device is gone for good
};

inline constexpr double kReadWindowMs = 5.0;
inline constexpr double kPingWindowMs = 100.0;
inline constexpr std::uint32_t kCommandLimitMs = 5000;
// An unlimited wait gives up once the driver has failed this long without a
// break: the device is gone and no reply can come.
inline constexpr double kLinkLostMs = 1000.0;
// How long after its wait ran out a reply is still expected, and how long a
// frame in progress may go without a byte; after that neither is waited for.
inline constexpr double kLateReplyMs = 1000.0;
inline constexpr std::uint32_t kReceiveChunkSize = 512;
inline constexpr auto kBaudTable = wire::kBaudRates;  // the handshake's baud search

PollResult pollReply(driver::DeviceHandle handle, FrameBuffer& reply,
                     std::uint32_t& lengthAccumulator);

// Writes `request` and waits for one reply frame. limitMs 0 waits without a
// limit. Bytes already waiting are dropped first, and frames that fit an owed
// entry are dropped after the write (see above); a wait that runs out leaves
// its reply owed. Returns DAQ_Ok, DAQ_ErrWrite, DAQ_ErrTimeout, or
// DAQ_ErrLinkLost (unlimited waits only).
int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs);

// Takes the records of a reply that is not held whole (exchangeStreamed).
class RecordSink {
public:
    // The answer's first `held` bytes (at least up to its records, or all of
    // a shorter frame) of `total`: whether its records are wanted. Asked once,
    // before any record is handed on.
    virtual bool wants(const std::uint8_t* head, std::uint32_t held, std::uint32_t total) = 0;
    // The next `count` whole records of the answer, in order.
    virtual void take(const std::uint8_t* records, std::uint32_t count) = 0;

protected:
    ~RecordSink() = default;
};

// exchange for a reply that may be too long to hold (a series): the same
// transaction, statuses and owed frames, but the answer's records go to
// `sink` as they arrive, and on DAQ_Ok reply.frame() holds the answer's
// first bytes and length. A frame is told to be the answer or one still owed
// once its head is in, before any of its records goes to the sink; a frame
// dropped then stays dropped.
int exchangeStreamed(driver::DeviceHandle handle, const FrameBuffer& request, StreamedReply& reply,
                     RecordSink& sink, std::uint32_t limitMs);

// Writes a set command and requires the module's echo within 5000 ms.
// Returns DAQ_Ok, DAQ_ErrWrite, DAQ_ErrTimeout or DAQ_ErrInvalid.
int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request);

// Pings until the module echoes, optionally cycling through the baud table.
// Returns DAQ_Ok or DAQ_ErrTimeout; may run one ping window past limitMs, as
// the limit is looked at only before each ping. Each ping's window reads with
// a fresh parser, so bytes that came before an echo cost at most the pings
// they cover. Ends at once when the driver reports the device gone for good,
// to any of its calls. Afterwards the echoes of its surplus
// pings are owed, and no reply to an earlier request is: the module answers
// in order, so those came before the echo or never will.
int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud);

// Frames the link still takes as answering no request of the device's next
// call (for tests and harnesses); 0 for a handle it does not track.
std::uint32_t framesOwed(driver::DeviceHandle handle);

// What the link learns of owed frames belongs to the device open on the
// active backend, and only calls with its handle use or change it; a call
// with any other value (null, made up, closed) gets a state of its own for
// that call. Before any open on a backend, the first handle used is taken
// for the device's.
// A device was opened with `handle`: it is the one tracked from now on. What
// an earlier open on the same backend left owed (the echoes of its closing
// handshake's surplus pings) is still expected, each until its own time.
void deviceOpened(driver::DeviceHandle handle);
// The tracked device was closed (nothing happens for another handle): its
// handle no longer reaches what is owed, which waits for the next open.
void deviceClosed(driver::DeviceHandle handle);
// Forgets what the link knew of owed frames (library unload). What it learnt
// on a backend since replaced is stale by itself.
void forgetOwedReplies();

// Releases the process-wide ping packet (library unload).
void releasePingPacket();

}  // namespace usbdaq::link
