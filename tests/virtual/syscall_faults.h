// A stand-in for the system calls the serial backend makes on its tty: the
// test program defines read, write, poll and tcsetattr itself, and passes each call on
// to the C library unless a script for that descriptor says otherwise. A
// scripted write or read still moves real bytes (up to the count the script
// gives), so what reaches the other end is what the backend really sent.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace usbdaq::test::syscalls {

enum class Call { Read, Write, Poll, SetAttr };

// One scripted outcome. error != 0: the call fails with that errno.
// Otherwise a read or write takes at most `count` bytes (for real), a
// poll returns `count` with `revents` set in the descriptor's entry, and
// tcsetattr goes to the C library.
struct Outcome {
    long count = 0;
    int error = 0;
    short revents = 0;
};
inline Outcome fails(int error) { return Outcome{0, error, 0}; }
inline Outcome takes(long count) { return Outcome{count, 0, 0}; }
inline Outcome ready(short revents) { return Outcome{1, 0, revents}; }
inline Outcome timesOut() { return Outcome{0, 0, 0}; }

// The next calls of `call` on `fd` get these outcomes, in order; calls after
// them go to the C library again.
void script(Call call, int fd, std::initializer_list<Outcome> outcomes);
// Outcomes scripted and not yet used, for every call.
std::size_t pending();
// How many calls of `call` on `fd` were made (scripted or not) since the last clear().
std::size_t made(Call call, int fd);
void clear();

}  // namespace usbdaq::test::syscalls
