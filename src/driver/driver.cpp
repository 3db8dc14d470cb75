/*
 * Stores the active backend and counts its replacements.
 */
#include "driver/driver.h"

namespace usbdaq::driver {

namespace detail {
Backend g_backend{};
std::uint64_t g_generation = 0;
}  // namespace detail

Backend installBackend(Backend backend) {
    // Read through activeBackend(), so a first install returns the platform's backend, not an
    // empty one.
    const Backend previous = activeBackend();
    detail::g_backend = backend;
    ++detail::g_generation;
    return previous;
}

void installPlatformBackend() { detail::g_backend = platformBackend(); }

}  // namespace usbdaq::driver
