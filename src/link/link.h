// Transactions with the module over the active driver: write a request, spin
// on the receive queue until a reply frame is complete or the limit runs out.
// Runs on the caller's thread and never sleeps. Not thread-safe: the receive
// chunk and the ping packet are process-wide.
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
inline constexpr std::uint32_t kReceiveChunkSize = 512;
inline constexpr std::array<std::uint32_t, 3> kBaudTable{115200, 19200, 57600};

PollResult pollReply(driver::DeviceHandle handle, FrameBuffer& reply,
                     std::uint32_t& lengthAccumulator);

// Writes `request` and waits for one reply frame. limitMs 0 waits without a
// limit. Bytes already waiting are dropped first; after a wait on the device
// has run out, a ping goes just before the request and the frames up to its
// echo are skipped as stale. Returns DAQ_Ok, DAQ_ErrWrite, DAQ_ErrTimeout, or
// DAQ_ErrLinkLost (unlimited waits only).
int exchange(driver::DeviceHandle handle, const FrameBuffer& request, FrameBuffer& reply,
             std::uint32_t limitMs);

// Writes a set command and requires the module's echo within 5000 ms.
// Returns DAQ_Ok, DAQ_ErrWrite, DAQ_ErrTimeout or DAQ_ErrInvalid.
int sendCommand(driver::DeviceHandle handle, const FrameBuffer& request);

// Pings until the module echoes, optionally cycling through the baud table.
// Returns DAQ_Ok or DAQ_ErrTimeout; may run one ping window past limitMs.
int handshake(driver::DeviceHandle handle, std::uint32_t limitMs, bool cycleBaud);

// Forgets that a device's last wait ran out (its next exchange would first
// catch up with the module), and releases what that took (library unload).
// Installing another backend makes it stale by itself.
void forgetOutOfStep();

// Releases the process-wide ping packet (library unload).
void releasePingPacket();

}  // namespace usbdaq::link
