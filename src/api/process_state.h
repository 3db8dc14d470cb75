// The library's process-wide state and its lifetime: created when the library
// is loaded, released when it is unloaded.
#pragma once

namespace usbdaq::api {

void processAttach();
void processDetach();

}  // namespace usbdaq::api
