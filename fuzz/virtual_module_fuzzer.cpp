// The virtual module's request handling on arbitrary host bytes.
//
// Input: an options text up to the first newline (so the options parser is
// fuzzed too), then the bytes the host writes, cut into writes by a seed in
// the first byte after the newline and sent at advancing times. The module
// must not crash, must answer no write with bytes due before the write, must
// deliver in order of arrival, and must be deterministic: a second module with
// the same options fed the same writes gives the same deliveries.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_module.h"

namespace vm = usbdaq::virtual_module;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "virtual module: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t length) {
    const std::string_view all(reinterpret_cast<const char*>(input), length);
    const std::size_t newline = all.find('\n');
    if (newline == std::string_view::npos || newline + 1 >= length) return 0;
    std::string error;
    auto options = vm::parseOptions(all.substr(0, newline), &error);
    if (!options) return 0;
    // Keep the work per input small: no far-off times, and at most 64 noise
    // bytes or pieces per reply (the module allows 65536, each piece a
    // delivery of its own, and does the same work for 64).
    for (vm::Fault& f : options->faults) {
        if (f.value && (*f.value > 1e6 || *f.value < -1e6)) return 0;
        if (f.value && (f.kind == vm::FaultKind::Noise || f.kind == vm::FaultKind::Split)) {
            f.value = std::min(*f.value, 64.0);
        }
    }

    // A series may ask for millions of samples, seconds of work each; cap the
    // count at 255 so the time goes into variety instead (the series code
    // runs the same for 255 samples as for 4095).
    std::vector<std::uint8_t> hostBytes(input + newline + 2, input + length);
    for (std::size_t i = 0; i + 7 < hostBytes.size(); ++i) {
        if (hostBytes[i] == 0xAA && hostBytes[i + 1] == 0x09 && hostBytes[i + 2] == 0x48) {
            hostBytes[i + 5] = 0;
            hostBytes[i + 6] = 0;
        }
    }

    vm::VirtualModule first(*options);
    vm::VirtualModule second(*options);
    std::uint32_t seed = 0x9E3779B9u ^ input[newline + 1];
    const std::uint8_t* host = hostBytes.data();
    const std::size_t hostLength = hostBytes.size();
    double nowMs = 0.0;
    for (std::size_t at = 0; at < hostLength;) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        const std::size_t n = std::min<std::size_t>(1 + seed % 16, hostLength - at);
        const std::uint32_t baud = (seed >> 8) % 4 == 0 ? 19200 : 115200;
        const auto a = first.feed(host + at, n, nowMs, baud);
        const auto b = second.feed(host + at, n, nowMs, baud);
        if (a.size() != b.size()) fail("two modules with the same options differ");
        double lastMs = nowMs;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].atMs != b[i].atMs || a[i].bytes != b[i].bytes) fail("two modules with the same options differ");
            if (a[i].atMs < lastMs) fail("a delivery is due before the write or before the one ahead of it");
            lastMs = a[i].atMs;
        }
        if ((seed >> 16) % 8 == 0) {
            first.purge();
            second.purge();
        }
        at += n;
        nowMs += static_cast<double>((seed >> 4) % 64) * 0.25;
    }
    return 0;
}
