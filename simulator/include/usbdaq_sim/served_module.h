// The virtual module served on a pseudo-terminal, for a program that wants a
// module of its own (the tool's --sim): all that such a program sees of the
// simulator. The model, its options and the server stay behind it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace usbdaq::sim {

// Why `options` is not an option text for a module on a pseudo-terminal
// (simulator/model/README.md lists the items), or "" when it is one.
std::string servedOptionsError(std::string_view options);

// Serves a virtual module with `options` from a thread of this process for
// as long as the object lives: point the library's USBDAQ_DEVICE at path().
class ServedVirtualModule {
public:
    // Serving starts at once. Throws std::invalid_argument for a bad option
    // text and std::runtime_error when there is no pseudo-terminal to be had.
    explicit ServedVirtualModule(std::string_view options);
    // Stops serving and closes the pseudo-terminal: a device still open on it
    // is gone from then on, so close the module first.
    ~ServedVirtualModule();
    ServedVirtualModule(const ServedVirtualModule&) = delete;
    ServedVirtualModule& operator=(const ServedVirtualModule&) = delete;

    const std::string& path() const;

private:
    struct Served;
    std::unique_ptr<Served> served_;
};

}  // namespace usbdaq::sim
