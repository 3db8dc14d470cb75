#include "link/driver.h"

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
    return previous;
}

Backend activeBackend() { return current(); }

}  // namespace usbdaq::driver
