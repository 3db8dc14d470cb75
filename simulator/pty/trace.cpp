/*
 * Turns raw request and reply frames into one-line descriptions, driven by the command table in
 * protocol/commands.h. Both describers check the framing first and fall back to a hex dump when it
 * does not fit. An echo reply is rebuilt as a request frame and described by the request code, so
 * the two read alike.
 */
#include "trace.h"

#include <algorithm>
#include <cstdio>

#include "protocol/commands.h"
#include "protocol/values.h"

namespace usbdaq::sim {

namespace {

constexpr std::size_t kTraceBytes = 24;  // longer frames are shown cut short

// Reads big-endian bytes: 01 02 03 with width 3 gives 0x010203. The caller must have checked that
// width bytes are there; beyond four, the leading ones are shifted out.
std::uint32_t be(const std::uint8_t* b, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | b[i];
    return v;
}

// Every argument travels as long long, so patterns must use ll conversions. Text past 159
// characters is cut.
std::string format(const char* pattern, long long a = 0, long long b = 0, long long c = 0,
                   long long d = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, pattern, a, b, c, d);
    return buf;
}

}  // namespace

std::string hexOf(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < std::min(n, kTraceBytes); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    // The count is the full length: a 30-byte frame shows 24 bytes, then " ... (30 bytes)".
    if (n > kTraceBytes) out += " ... (" + std::to_string(n) + " bytes)";
    return out;
}

// Each argument field as the command table lays it out, in wire order.
std::string describeRequest(const std::uint8_t* p, std::size_t n) {
    // The length byte counts what follows the two-byte header, so a length of 3 needs a frame of
    // exactly 5 bytes.
    if (n < 3 || p[0] != wire::kSync || n != p[1] + 2u) return "bytes " + hexOf(p, n);
    const auto command = wire::findCommand(p[wire::kRequestCodeOffset], p[1]);
    if (!command) return "unknown request " + hexOf(p, n);
    std::string out(command->name);
    for (std::size_t i = 0; i < command->fieldCount(); ++i) {
        const wire::Field& f = command->fields[i];
        const std::uint32_t value = wire::fieldValue(p, f);
        const std::string name(f.name);
        switch (f.shown) {
            case wire::Field::Shown::Hidden: continue;
            case wire::Field::Shown::ChannelConfig:
                out += (value & wire::kChannelEnabled) ? " on" : " off";
                out += format(" gain %lld", value & wire::kChannelGainMask);
                continue;
            case wire::Field::Shown::Signed: {
                // For a two-byte field holding 0xFFFE, unused is 16: the shift left gives
                // 0xFFFE0000 and the signed shift back gives -2.
                const unsigned unused = 32 - 8 * f.width;  // sign-extends from the field's width
                out += " " + name + format(" %lld", static_cast<std::int32_t>(value << unused) >> unused);
                break;
            }
            case wire::Field::Shown::Unsigned: out += " " + name + format(" %lld", value); break;
        }
        if (!f.unit.empty()) out += " " + std::string(f.unit);
    }
    return out;
}

std::string describeReply(const std::uint8_t* p, std::size_t n) {
    if (n < 5 || p[0] != wire::kSync || be(p + 1, 3) + wire::kReplyHeaderSize != n) {
        return "bytes " + hexOf(p, n);
    }
    const std::uint8_t code = p[wire::kReplyCodeOffset];
    const std::uint32_t length = be(p + 1, 3);
    for (const wire::Command& c : wire::kCommands) {
        if (c.code != code) continue;
        if (c.reply == wire::ReplyKind::Echo) {
            // Not this entry's length, so a later entry with the same code may still match.
            if (length != c.payloadLength) continue;
            // The echoed payload behind a request's own two-byte header.
            std::uint8_t request[2 + 255] = {wire::kSync, c.payloadLength};
            // A request's length is one byte, so 255 payload bytes always fit the buffer.
            std::copy(p + wire::kReplyCodeOffset, p + n, request + 2);
            return "echo of " + describeRequest(request, length + 2u);
        }
        const std::string name(c.name);
        const std::uint8_t* d = p + wire::kReplyItemOffset;
        const std::size_t left = n - wire::kReplyItemOffset;
        // The size tests keep the reads inside the frame; a reply too short for its command falls
        // through to the byte count at the end. The 24-bit sample is sign-extended, so FF FF FE
        // shows as -2.
        if (code == wire::kReadADC.code && left >= 4) {
            return name + format(" channel %lld raw %lld", d[0],
                                 static_cast<std::int32_t>(be(d + 1, 3) << 8) >> 8);
        }
        if (code == wire::kReadDgt.code && left >= 2) return name + format(" line %lld state %lld", d[0], d[1]);
        if (code == wire::kReadCnter.code && left >= 5) {
            return name + format(" counter %lld value %lld", d[0], static_cast<std::int32_t>(be(d + 1, 4)));
        }
        if (code == wire::kReadADCEx.code && n >= wire::kSeriesSamplesOffset) {
            return name + format(" channel %lld, %lld samples", d[0],
                                 static_cast<long long>((n - wire::kSeriesSamplesOffset) / wire::kSampleSize));
        }
        // Nine bytes: two selectors, a four-byte value and a three-byte one.
        if (code == wire::kReadCalibrator.code && left >= 9) {
            return name + format(" selectors %lld %lld first 0x%08llx second 0x%06llx", d[0], d[1],
                                 be(d + 2, 4), be(d + 6, 3));
        }
        return name + format(", %lld bytes of records", static_cast<long long>(left));
    }
    return "reply with unknown code " + hexOf(p, n);
}

}  // namespace usbdaq::sim
