// A tool built without the HTTP server says so instead of serving.
#include <stdexcept>

#include "commands.h"

namespace usbdaq::tool {

void runServe(Format, const AnalogSetup&, const ServeRequest&) {
    throw std::runtime_error("this usbdaq was built without its HTTP server: install libcpp-httplib-dev and build again");
}

}  // namespace usbdaq::tool
