// What the link knows, between calls, of the one device it follows: the
// frames it still owes that answer no request of the next call, a frame left
// in progress, and the time those are measured on. Inside the link only;
// link.h says what callers see of it.
#pragma once

#include <cstdint>

#include "driver/driver.h"
#include "link/frame.h"
#include "link/owed_replies.h"
#include "link/stopwatch.h"

namespace usbdaq::link {

// One device is tracked, on the backend it was learnt on; the library opens
// only device 0, one at a time. What it owes is the module's: it outlives a
// close (the echoes of a closing handshake's surplus pings still come after
// it) and is handed to the next open on the same backend, each entry for
// what was left of its time at the close (the next open's clock may be
// another one: a device served anew brings its own). A call with any other
// handle value (null, made up, closed) reaches no module of the tracked one
// and learns nothing of it: it gets a state of its own for that call.
// Trivially destructible, so no static destructor runs beside the unload
// hook.
struct DeviceState {
    enum class Use : std::uint8_t {
        None,    // nothing learnt: the first handle used is the device's
        Open,    // `handle` is the open device's
        Closed,  // between a close and the next open
    };
    driver::DeviceHandle handle = nullptr;
    std::uint64_t backend = 0;  // driver::backendGeneration() when it was learnt
    Use use = Use::None;
    bool timeStarted = false;
    // The device's time line: owed entries expire, a frame in progress goes
    // stale and every wait of a call is measured on it. Started at first use.
    Stopwatch time;
    OwedReplies owed;
    FrameScanner partial;   // a frame left in progress, to be finished or given up
    double lastByteMs = 0;  // when it last grew
    double closedAtMs = 0;  // Closed: when, on `time`
};

// The state a call with `handle` works on: the tracked device's, or one of
// its own for that call (see above).
DeviceState& stateFor(driver::DeviceHandle handle);
// Now, in ms on the device's time line.
inline double now(const DeviceState& s) { return s.time.elapsedMs(); }

}  // namespace usbdaq::link
