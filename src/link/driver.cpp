#include "link/driver.h"

#include "link/link.h"

namespace usbdaq::driver {

namespace {

Backend& current() {
    static Backend backend = platformBackend();
    return backend;
}

}  // namespace

Backend installBackend(Backend backend) {
    Backend previous = current();
    current() = backend;
    link::forgetOwedReplies();  // what the link knew of the old backend's devices
    return previous;
}

Backend activeBackend() { return current(); }

}  // namespace usbdaq::driver
