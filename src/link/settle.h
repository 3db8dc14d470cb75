// Before a request is written: what still waits, or is still owed, must not
// be taken for its answer. Inside the link only.
#pragma once

#include "link/device_state.h"
#include "link/frame.h"
#include "link/read_window.h"

namespace usbdaq::link {

// Drops what waits and, while a frame still owed could be taken for this
// request's answer, or a frame is in progress, waits for it, each until its
// own time runs out (at most kLateReplyMs). After this, no owed frame can be
// mistaken for the answer. A driver that fails (an unplugged module) ends
// the wait at once: the request's write then reports it. The usual call has
// nothing owed, no frame in progress and an empty queue: one look at the
// queue, and no clock reading.
void settleBefore(const Connection& c, DeviceState& s, const FrameBuffer& request);

// Reads what waits now and drops it; each complete frame among it pays what
// it fits. `firstReadMs`, when given, receives the time of its first read.
// False when the driver fails: then nothing more can arrive to be waited for.
bool dropWaiting(const Connection& c, DeviceState& s, double* firstReadMs = nullptr);

}  // namespace usbdaq::link
