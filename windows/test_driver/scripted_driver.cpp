// A stand-in FTD2XX.dll whose device 0 is the unit tests' fake module
// (tests/support/fake_module.h): it echoes the handshake ping at once and
// answers every other request with the next frame a test queued through the
// entry point at ordinal 110. The golden-value test drives usbdaq.dll through
// it, so that the DLL converts exactly the samples the test chose. The eight
// driver entry points sit at the ordinals usbdaq.dll binds.
#include <windows.h>

#include <cstdint>

#include "support/fake_module.h"

namespace {

using usbdaq::test::FakeModule;

FakeModule& fake() {
    static FakeModule module;
    return module;
}

constexpr std::uint32_t kBadArgument = 6;

}  // namespace

extern "C" {

std::uint32_t WINAPI scriptedOpen(int index, void** handle) {
    if (handle == nullptr) return kBadArgument;
    return fake().open(index, handle);
}

std::uint32_t WINAPI scriptedClose(void* handle) { return fake().close(handle); }

std::uint32_t WINAPI scriptedRead(void* handle, void* bytes, std::uint32_t count,
                                  std::uint32_t* got) {
    if (got == nullptr || (bytes == nullptr && count != 0)) return kBadArgument;
    return fake().read(handle, static_cast<std::uint8_t*>(bytes), count, got);
}

std::uint32_t WINAPI scriptedWrite(void* handle, const void* bytes, std::uint32_t count,
                                   std::uint32_t* written) {
    if (written == nullptr || (bytes == nullptr && count != 0)) return kBadArgument;
    return fake().write(handle, static_cast<const std::uint8_t*>(bytes), count, written);
}

std::uint32_t WINAPI scriptedReset(void* handle) { return fake().reset(handle); }

std::uint32_t WINAPI scriptedSetBaudRate(void* handle, std::uint32_t baud) {
    return fake().setBaudRate(handle, baud);
}

std::uint32_t WINAPI scriptedGetQueueStatus(void* handle, std::uint32_t* waiting) {
    if (waiting == nullptr) return kBadArgument;
    return fake().getQueueStatus(handle, waiting);
}

std::uint32_t WINAPI scriptedSetLatencyTimer(void* handle, unsigned char milliseconds) {
    return fake().setLatencyTimer(handle, milliseconds);
}

// For the test: `count` bytes become the answer to the next request (pings aside).
void WINAPI scriptedAnswerNext(const std::uint8_t* bytes, std::uint32_t count) {
    if (bytes == nullptr && count != 0) return;
    fake().queueReply(usbdaq::test::Bytes(bytes, bytes + count));
}

}  // extern "C"
