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
// answer. It holds these properties, for a module that answers in order and at
// most once (the wire has no sequence numbers, so a module that answers twice
// is out of scope), as long as a late reply comes within kLateReplyMs of its
// wait running out (a later one is taken as lost):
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

#include "link/driver.h"
#include "link/frame.h"

namespace usbdaq::link {

enum PollResult : int {
    PollComplete = 0,    // a reply frame was completed
    PollReadError = 3,   // the driver's read failed
    PollBusy = 5,        // bytes still waiting when the read window ran out
    PollNoData = 100,    // no bytes waiting
    PollIncomplete = 101,// every waiting byte consumed, frame not complete
    PollQueueError = 102,// the queue-status call failed
};

inline constexpr double kReadWindowMs = 5.0;
inline constexpr double kPingWindowMs = 100.0;
inline constexpr std::uint32_t kCommandLimitMs = 5000;
// An unlimited wait gives up once the driver has failed this long without a
// break: the device is gone and no reply can come.
inline constexpr double kLinkLostMs = 1000.0;
// How long after its wait ran out a reply is still expected, and how long a
// frame in progress may go without a byte; after that it is taken as lost.
inline constexpr double kLateReplyMs = 1000.0;
inline constexpr std::uint32_t kReceiveChunkSize = 512;
inline constexpr std::array<std::uint32_t, 3> kBaudTable{115200, 19200, 57600};

PollResult pollReply(driver::DeviceHandle handle, FrameBuffer& reply,
                     std::uint32_t& lengthAccumulator);

// Writes `request` and waits for one reply frame. limitMs 0 waits without a
// limit. Bytes already waiting are dropped first, and frames that fit an owed
// entry are dropped after the write (see above); a wait that runs out leaves
// its reply owed. Returns DAQ_Ok, DAQ_ErrWrite, DAQ_ErrTimeout, or
// DAQ_ErrLinkLost (unlimited waits only).
int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs);

// Writes a set command and requires the module's echo within 5000 ms.
// Returns DAQ_Ok, DAQ_ErrWrite, DAQ_ErrTimeout or DAQ_ErrInvalid.
int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request);

// Pings until the module echoes, optionally cycling through the baud table.
// Returns DAQ_Ok or DAQ_ErrTimeout; may run one ping window past limitMs, as
// the limit is looked at only before each ping. Ends at once when the driver
// reports the device gone for good. Afterwards the echoes of its surplus
// pings are owed, and no reply to an earlier request is: the module answers
// in order, so those came before the echo or never will.
int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud);

// Frames the link still takes as answering no request of the device's next
// call (for tests and harnesses).
std::uint32_t framesOwed(driver::DeviceHandle handle);

// Forgets what the link knew of owed frames; done whenever another backend is
// installed, and at unload.
void forgetOwedReplies();

// Releases the process-wide ping packet (library unload).
void releasePingPacket();

}  // namespace usbdaq::link
