// The virtual module's faults: what a fault named in the options does to a
// reply, and to when and how its bytes travel. The reply timing itself is
// reply_timing.cpp.
#include <algorithm>

#include "protocol/commands.h"
#include "protocol/values.h"
#include "virtual_module.h"

namespace usbdaq::virtual_module {

namespace {

// Each reply passes once through the fault list: first it is decided which faults fire, then the
// frame's content is changed, then the byte stream around it, then its times, and the result goes
// to schedule. The order matters, since later steps work on what earlier ones left. State kept
// between replies is a match count per fault, the random state and the time the module vanishes.
constexpr double kLateRequestMs = 5100.0;  // past the 5000 ms limit of ordinary requests
constexpr double kLatePingMs = 150.0;      // past the handshake's 100 ms ping window
constexpr double kDefaultDelayMs = 100.0;
constexpr unsigned kDefaultSplitPieces = 3;
constexpr double kSplitGapMs = 2.0;
constexpr double kVanishAfterMs = 1.0;
constexpr std::size_t kDefaultNoiseBytes = 8;
constexpr double kMaxFaultCount = 65536;  // noise bytes and pieces, whatever the option says

// Writes the payload size, without the header, as three bytes, high byte first: 300 payload bytes
// give 00 01 2C. Needed after each change of size that should still look like a well-formed frame.
void fixLength(Bytes& reply) {
    const auto length = static_cast<std::uint32_t>(reply.size() - wire::kReplyHeaderSize);
    reply[1] = static_cast<std::uint8_t>(length >> 16);
    reply[2] = static_cast<std::uint8_t>(length >> 8);
    reply[3] = static_cast<std::uint8_t>(length);
}

// Appends records until one more than the library's bound is there.
void addExtraRecords(Bytes& reply, std::string_view command) {
    auto grow = [&](std::size_t recordSize, std::size_t bound, std::uint8_t tagOrId, bool tagged) {
        // Counts the whole records already there. With 2 present and a bound of 8 the loop runs
        // from 2 to 8 and adds 7, which makes 9.
        const std::size_t have = (reply.size() - wire::kReplyItemOffset) / recordSize;
        Bytes record(recordSize, 0);
        for (std::size_t i = have; i <= bound; ++i) {
            record[0] = tagged ? tagOrId : static_cast<std::uint8_t>(i);
            reply.insert(reply.end(), record.begin(), record.end());
        }
    };
    if (command == wire::kReadADCs.name) {
        // Copies of the first record, so that every channel named is one the host enabled.
        if (reply.size() < wire::kReplyItemOffset + wire::kADCRecordSize) {
            grow(wire::kADCRecordSize, wire::kMaxRecords, 0, true);
            return;
        }
        const Bytes first(reply.begin() + wire::kReplyItemOffset,
                          reply.begin() + wire::kReplyItemOffset + wire::kADCRecordSize);
        const std::size_t have = (reply.size() - wire::kReplyItemOffset) / wire::kADCRecordSize;
        for (std::size_t i = have; i <= wire::kMaxRecords; ++i) reply.insert(reply.end(), first.begin(), first.end());
    } else if (command == wire::kReadDgts.name) {
        grow(wire::kDgtRecordSize, wire::kMaxRecords, 0, false);
    } else if (command == wire::kReadCnters.name) {
        grow(wire::kCnterRecordSize, wire::kMaxRecords, 0, false);
    } else if (command == wire::kReadAll.name) {
        // Digital records of line 0 beyond the snapshot bound.
        Bytes record{wire::kTagDigital, 0};
        // Adds the bound plus one without counting what is there, so the total exceeds the bound
        // even for an empty snapshot.
        for (unsigned i = 0; i <= wire::kMaxSnapshotRecords; ++i) {
            reply.insert(reply.end(), record.begin(), record.end());
        }
    } else {
        // Other replies hold no list of records and stay as they are.
        return;
    }
    fixLength(reply);
}

}  // namespace

std::vector<Delivery> VirtualModule::applyFaults(std::string_view command, Bytes reply,
                                                 double readyMs, double byteMs) {
    const bool isPing = command == wire::kPing.name;
    std::vector<const Fault*> fired;
    for (std::size_t i = 0; i < options_.faults.size(); ++i) {
        const Fault& f = options_.faults[i];
        // A fault without a command leaves pings alone, so the handshake still works; "all"
        // includes them.
        const bool matches = f.command ? (*f.command == "all" || *f.command == command) : !isPing;
        if (!matches) continue;
        // Counted before the two tests below, so #N means the N-th matching request, not the N-th
        // firing. With #3%0.5 the third match gets one draw, and no other match can fire.
        const std::uint32_t nth = ++faultStates_[i].matched;
        if (f.only != 0 && nth != f.only) continue;
        if (f.probability < 1.0 && !(uniform() < f.probability)) continue;
        fired.push_back(&f);
    }
    if (fired.empty()) return schedule(reply, readyMs, byteMs, 1, 0.0);
    faultsFired_ += fired.size();

    // Finds the first fired fault of a kind, in option order; when two of one kind fire, the first
    // one's value counts.
    auto has = [&](FaultKind kind) -> const Fault* {
        for (const Fault* f : fired) {
            if (f->kind == kind) return f;
        }
        return nullptr;
    };
    // Returns before schedule, so a silent reply takes no time on the line.
    if (has(FaultKind::Silence)) return {};

    // What the frame says.
    if (has(FaultKind::ExtraRecords)) addExtraRecords(reply, command);
    // The invalid record goes in front of the others, so a reader meets it first.
    if (has(FaultKind::BadTag) && command == wire::kReadAll.name) {
        const Bytes bad{static_cast<std::uint8_t>(wire::kTagInvalid | 0x05), 0, 0, 0};
        reply.insert(reply.begin() + wire::kReplyItemOffset, bad.begin(), bad.end());
        fixLength(reply);
    }
    if (has(FaultKind::WrongCommand)) reply[wire::kReplyCodeOffset] ^= 0x01;
    if (has(FaultKind::WrongItem) && reply.size() > wire::kReplyItemOffset) {
        reply[wire::kReplyItemOffset] ^= 0x01;
    }
    // Flips one bit in a randomly chosen byte after the command code, or in the code itself when
    // nothing follows it.
    if (has(FaultKind::Corrupt)) {
        const std::size_t first = wire::kReplyItemOffset;
        const std::size_t at = reply.size() > first ? first + draw() % (reply.size() - first)
                                                    : wire::kReplyCodeOffset;
        reply[at] ^= 0x01;
    }
    // The length is corrected too, so the frame is complete but its last item is a byte short.
    if (has(FaultKind::Truncate) && reply.size() > wire::kReplyItemOffset) {
        reply.pop_back();
        fixLength(reply);
    }
    // Comes after the last fixLength, which would overwrite it. The header now announces
    // 16,777,215 bytes.
    if (has(FaultKind::HugeLength)) reply[1] = reply[2] = reply[3] = 0xFF;

    // What travels.
    Bytes stream;
    if (const Fault* f = has(FaultKind::Noise)) {
        // Capped before the cast, because a double too large for the integer type has no defined
        // conversion.
        const auto n = static_cast<std::size_t>(
            std::min(f->value.value_or(kDefaultNoiseBytes), kMaxFaultCount));
        for (std::size_t i = 0; i < n; ++i) {
            auto b = static_cast<std::uint8_t>(draw());
            // A sync byte in the noise would look like the start of a frame, so it is replaced.
            stream.push_back(b == wire::kSync ? 0x55 : b);
        }
    }
    stream.insert(stream.end(), reply.begin(), reply.end());
    // Noise counts towards the half: 8 noise bytes and a 20-byte reply leave 14. Together with
    // Vanish it is halved again, to 7. One byte at least remains.
    if (has(FaultKind::Cut)) stream.resize(std::max<std::size_t>(1, stream.size() / 2));
    const bool vanish = has(FaultKind::Vanish) != nullptr;
    if (vanish) stream.resize(std::max<std::size_t>(1, stream.size() / 2));

    if (const Fault* f = has(FaultKind::Delay)) readyMs += f->value.value_or(kDefaultDelayMs);
    if (const Fault* f = has(FaultKind::Late)) {
        readyMs += f->value.value_or(isPing ? kLatePingMs : kLateRequestMs);
    }
    unsigned pieces = 1;
    if (const Fault* f = has(FaultKind::Split)) {
        // A value of 0 is let through here; schedule raises it to one piece.
        pieces = static_cast<unsigned>(std::min(f->value.value_or(kDefaultSplitPieces), kMaxFaultCount));
    }
    std::vector<Delivery> out = schedule(stream, readyMs, byteMs, pieces, kSplitGapMs);
    // Gone just after its last byte, so that a transport hands that byte over first.
    if (vanish) goneAtMs_ = (out.empty() ? readyMs : out.back().atMs) + kVanishAfterMs;
    return out;
}


}  // namespace usbdaq::virtual_module
