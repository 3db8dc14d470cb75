// The C boundary: no exception leaves an exported function.
#pragma once

#include <new>

#include "usbdaq.h"

namespace usbdaq::api {

template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return DAQ_ErrNoMemory;
    } catch (...) {
        return DAQ_ErrInternal;
    }
}

}  // namespace usbdaq::api
