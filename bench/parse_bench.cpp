// Reply parsing: a one-million-sample series frame fed to the parser in the
// link's 512-byte receive chunks, against a plain memcpy of the same bytes in
// the same chunks. The parser's run includes what a transaction pays for: a
// fresh reply buffer that grows to the frame's length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bench/series_frame.h"
#include "link/frame.h"
#include "link/link.h"

namespace {

using usbdaq::link::FrameBuffer;
using usbdaq::link::kReceiveChunkSize;

constexpr std::uint32_t kSeriesSamples = 1'000'000;

const std::vector<std::uint8_t>& frame() {
    static const std::vector<std::uint8_t> bytes = usbdaq::bench::seriesFrame(kSeriesSamples, 3);
    return bytes;
}

void ParseSeriesFrame(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = frame();
    const auto total = static_cast<std::uint32_t>(bytes.size());
    for (auto _ : state) {
        FrameBuffer reply = FrameBuffer::forReply();
        std::uint32_t accumulator = 0;
        bool complete = false;
        for (std::uint32_t at = 0; at < total && !complete; at += kReceiveChunkSize) {
            const std::uint32_t n = std::min(kReceiveChunkSize, total - at);
            complete = usbdaq::link::feedReplyParser(reply, accumulator, bytes.data() + at, n);
        }
        benchmark::DoNotOptimize(reply.data.get());
        benchmark::ClobberMemory();
        if (!complete || reply.size != total ||
            std::memcmp(reply.data.get(), bytes.data(), total) != 0) {
            state.SkipWithError("the parser did not reassemble the frame");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}

void MemcpySeriesFrame(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = frame();
    const auto total = static_cast<std::uint32_t>(bytes.size());
    const auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    for (auto _ : state) {
        for (std::uint32_t at = 0; at < total; at += kReceiveChunkSize) {
            const std::uint32_t n = std::min(kReceiveChunkSize, total - at);
            std::memcpy(copy.get() + at, bytes.data() + at, n);
            benchmark::ClobberMemory();  // one call per chunk, as the parser gets
        }
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total);
}

}  // namespace

BENCHMARK(ParseSeriesFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(MemcpySeriesFrame)->Unit(benchmark::kMicrosecond);
