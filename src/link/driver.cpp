#include "link/driver.h"

namespace usbdaq::driver {

namespace {

struct Installed {
    Backend backend = platformBackend();
    std::uint64_t generation = 0;
};

Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

Backend installBackend(Backend backend) {
    Installed& state = installed();
    const Backend previous = state.backend;
    state.backend = backend;
    ++state.generation;
    return previous;
}

Backend activeBackend() { return installed().backend; }

std::uint64_t backendGeneration() { return installed().generation; }

}  // namespace usbdaq::driver
