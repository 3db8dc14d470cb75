// Included before backends/posix_serial/serial_driver.cpp by a build that
// checks it compiles on a POSIX system without Linux's extras: the system
// headers come in first (their include guards keep them from coming again)
// and what only some systems define is then taken away.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#undef B460800
#undef B921600
#undef TIOCGEXCL
