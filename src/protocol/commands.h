// The module's command set: one entry per request the library sends, with
// the layout of its argument fields. The library builds its requests from
// here, the virtual module reads them and the trace prints them by the same
// fields; the tools and the tests take codes and lengths from here too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace usbdaq::wire {

// The line rates a module may be found at, the one it runs at unless told
// otherwise first; the open's baud search tries them in this order.
inline constexpr std::array<std::uint32_t, 3> kBaudRates{115200, 19200, 57600};

inline constexpr std::uint8_t kSync = 0xAA;
inline constexpr std::uint32_t kReplyHeaderSize = 4;  // sync + 24-bit length
inline constexpr std::uint32_t kMaxReplyPayloadLength = 0xFFFFFF;  // what 24 bits can announce

enum class ReplyKind : std::uint8_t {
    Echo,  // the reply repeats the request's payload byte for byte
    Data,  // the reply's payload starts with the request's command code
};

// Where a request packet's command code sits: after the sync and length
// bytes. Its argument fields follow the code.
inline constexpr std::uint32_t kRequestCodeOffset = 2;
inline constexpr std::uint32_t kRequestFieldsOffset = 3;

// One argument field of a request: where it sits and how wide it is. The
// library builds requests from these, the virtual module reads them and the
// trace prints them. Values are big-endian; a field takes the low `width`
// bytes of its argument, without range checks.
struct Field {
    enum class Shown : std::uint8_t {
        Unsigned,       // " name value unit"
        Signed,         // the same, two's complement of its width
        ChannelConfig,  // " on|off gain g": the channel configuration byte
        Hidden,         // an output kind byte: the command's name already says it
    };
    std::string_view name;  // the word the trace prints before the value
    std::uint8_t offset;    // from the packet's first (sync) byte
    std::uint8_t width;     // bytes, most significant first
    Shown shown = Shown::Unsigned;
    std::string_view unit = {};  // printed after the value, if any

    constexpr std::uint32_t end() const { return std::uint32_t{offset} + width; }
};

// The fields of the requests, named once; each command lists its own below.
namespace field {
inline constexpr Field kChannel{"channel", 3, 1};  // analog input or output channel
inline constexpr Field kLine{"line", 3, 1};
inline constexpr Field kCounter{"counter", 3, 1};
inline constexpr Field kMode{"mode", 3, 1};
inline constexpr Field kChannelConfig{"config", 4, 1, Field::Shown::ChannelConfig};
inline constexpr Field kRate{"rate", 3, 3};
inline constexpr Field kCounterFlag{"flag", 4, 1};
// The shared output codes: the byte after the item tells the outputs apart.
inline constexpr Field kOutputKind{"kind", 4, 1, Field::Shown::Hidden};
inline constexpr Field kLineLevel{"level", 5, 1};
inline constexpr Field kPwmPeriod{"period", 5, 3, Field::Shown::Unsigned, "us"};
inline constexpr Field kPwmDuty{"duty", 8, 1, Field::Shown::Unsigned, "%"};
inline constexpr Field kDacLevel{"level", 5, 2, Field::Shown::Signed};
inline constexpr Field kWaveform{"waveform", 4, 1};
inline constexpr Field kWaveFrequency{"at", 5, 3, Field::Shown::Unsigned, "mHz"};
inline constexpr Field kSeriesFlag{"flag", 4, 1};
inline constexpr Field kSettingA{"settingA", 5, 3};
inline constexpr Field kSettingB{"settingB", 8, 3};
// ReadCalibrator: selectorB goes first on the wire.
inline constexpr Field kSelectorB{"selectorB", 3, 1};
inline constexpr Field kSelectorA{"selectorA", 4, 1};
}  // namespace field

inline constexpr std::size_t kMaxRequestFields = 4;

struct Command {
    std::string_view name;
    std::uint8_t code;
    std::uint8_t payloadLength;  // counts the command code
    ReplyKind reply;
    // Data replies: how many of the request's argument bytes the reply repeats
    // right after its command code (the item it answers for).
    std::uint8_t repeatedArguments = 0;
    // The request's argument fields in wire order; the rest are empty.
    std::array<Field, kMaxRequestFields> fields = {};

    constexpr std::uint32_t packetSize() const { return payloadLength + 2u; }
    constexpr std::size_t fieldCount() const {
        std::size_t n = 0;
        while (n < fields.size() && fields[n].width != 0) ++n;
        return n;
    }
};

inline constexpr Command kReadADC{"ReadADC", 0x00, 2, ReplyKind::Data, 1, {field::kChannel}};
// One code serves both analog-output commands; the byte after the channel
// tells a fixed level (1) from a waveform number.
inline constexpr Command kWriteDACVolt{"WriteDACVolt", 0x02, 5, ReplyKind::Echo, 0,
                                       {field::kChannel, field::kOutputKind, field::kDacLevel}};
inline constexpr Command kWriteDACWave{"WriteDACWave", 0x02, 6, ReplyKind::Echo, 0,
                                       {field::kChannel, field::kWaveform, field::kWaveFrequency}};
inline constexpr Command kPing{"Ping", 0x03, 1, ReplyKind::Echo};
inline constexpr Command kReadDgt{"ReadDgt", 0x08, 2, ReplyKind::Data, 1, {field::kLine}};
// Likewise for digital outputs: kind byte 1 is a fixed level, 2 is PWM.
inline constexpr Command kWriteDgtStatus{"WriteDgtStatus", 0x0A, 4, ReplyKind::Echo, 0,
                                         {field::kLine, field::kOutputKind, field::kLineLevel}};
inline constexpr Command kWriteDgtPWM{"WriteDgtPWM", 0x0A, 7, ReplyKind::Echo, 0,
                                      {field::kLine, field::kOutputKind, field::kPwmPeriod, field::kPwmDuty}};
inline constexpr Command kSetADCMode{"SetADCMode", 0x0B, 2, ReplyKind::Echo, 0, {field::kMode}};
inline constexpr Command kReadCnter{"ReadCnter", 0x10, 2, ReplyKind::Data, 1, {field::kCounter}};
inline constexpr Command kSetADCConf{"SetADCConf", 0x13, 3, ReplyKind::Echo, 0,
                                     {field::kChannel, field::kChannelConfig}};
inline constexpr Command kSetADCRate{"SetADCRate", 0x1B, 4, ReplyKind::Echo, 0, {field::kRate}};
inline constexpr Command kReadAll{"ReadAll", 0x20, 1, ReplyKind::Data};
inline constexpr Command kSetCnterConf{"SetCnterConf", 0x23, 3, ReplyKind::Echo, 0,
                                       {field::kCounter, field::kCounterFlag}};
inline constexpr Command kReadADCs{"ReadADCs", 0x28, 1, ReplyKind::Data};
inline constexpr Command kReadDgts{"ReadDgts", 0x30, 1, ReplyKind::Data};
inline constexpr Command kReadCnters{"ReadCnters", 0x38, 1, ReplyKind::Data};
inline constexpr Command kReadADCEx{"ReadADCEx", 0x48, 9, ReplyKind::Data, 1,
                                    {field::kChannel, field::kSeriesFlag, field::kSettingA, field::kSettingB}};
inline constexpr Command kReadCalibrator{"ReadCalibrator", 0xF0, 3, ReplyKind::Data, 2,
                                         {field::kSelectorB, field::kSelectorA}};

inline constexpr std::array kCommands{
    kReadADC,   kWriteDACVolt,  kWriteDACWave, kPing,        kReadDgt,
    kWriteDgtStatus, kWriteDgtPWM, kSetADCMode, kReadCnter,  kSetADCConf,
    kSetADCRate, kReadAll,      kSetCnterConf, kReadADCs,    kReadDgts,
    kReadCnters, kReadADCEx,    kReadCalibrator,
};

// Every request's fields follow its code one after another and fill its
// payload, and a data reply repeats whole fields.
inline constexpr bool kFieldsFillEveryRequest = [] {
    for (const Command& c : kCommands) {
        std::uint32_t at = kRequestFieldsOffset;
        for (std::size_t i = 0; i < c.fieldCount(); ++i) {
            if (c.fields[i].offset != at) return false;
            at = c.fields[i].end();
        }
        if (at != c.packetSize()) return false;
        if (c.repeatedArguments != 0 && std::uint32_t{c.repeatedArguments} + kRequestFieldsOffset > at) return false;
    }
    return true;
}();
static_assert(kFieldsFillEveryRequest);

// A field's value in a request packet that holds it.
constexpr std::uint32_t fieldValue(const std::uint8_t* packet, const Field& f) {
    std::uint32_t v = 0;
    for (std::uint32_t i = f.offset; i < f.end(); ++i) v = v << 8 | packet[i];
    return v;
}

// The request packet for `C` with its fields' values in the table's order,
// each cut to its field's width.
template <const Command& C, typename... Values>
constexpr std::array<std::uint8_t, C.packetSize()> buildRequest(Values... values) {
    static_assert(sizeof...(Values) == C.fieldCount(), "values disagree with the command's fields");
    std::array<std::uint8_t, C.packetSize()> packet{kSync, C.payloadLength, C.code};
    const std::uint32_t given[] = {static_cast<std::uint32_t>(values)..., 0u};
    for (std::size_t i = 0; i < C.fieldCount(); ++i) {
        const Field& f = C.fields[i];
        for (std::uint32_t k = 0; k < f.width; ++k) {
            packet[f.end() - 1 - k] = static_cast<std::uint8_t>(given[i] >> (8 * k));
        }
    }
    return packet;
}

// The longest request packet of the table.
inline constexpr std::uint32_t kMaxRequestSize = [] {
    std::uint32_t longest = 0;
    for (const Command& c : kCommands) longest = c.packetSize() > longest ? c.packetSize() : longest;
    return longest;
}();

// A reply's command code tells an echo from a data reply: no code serves both.
inline constexpr bool kReplyKindFollowsCode = [] {
    for (const Command& a : kCommands) {
        for (const Command& b : kCommands) {
            if (a.code == b.code && a.reply != b.reply) return false;
        }
    }
    return true;
}();
static_assert(kReplyKindFollowsCode);

// The command a request packet is, told apart by code and payload length.
constexpr std::optional<Command> findCommand(std::uint8_t code, std::uint8_t payloadLength) {
    for (const Command& c : kCommands) {
        if (c.code == code && c.payloadLength == payloadLength) return c;
    }
    return std::nullopt;
}

// Output kind bytes of the shared digital-output and analog-output codes.
inline constexpr std::uint8_t kDgtOutputLevel = 0x01;
inline constexpr std::uint8_t kDgtOutputPWM = 0x02;
inline constexpr std::uint8_t kDACOutputLevel = 0x01;

// Fixed reply offsets (from the start of the frame).
inline constexpr std::uint32_t kReplyCodeOffset = 4;
inline constexpr std::uint32_t kReplyItemOffset = 5;
inline constexpr std::uint32_t kSeriesSamplesOffset = 13;  // ReadADCEx: header + 7 unread bytes
inline constexpr std::uint32_t kItemValueOffset = 6;       // single-item reads: value after the item
inline constexpr std::uint32_t kRecordsOffset = 5;         // multi-record reads: records after the code
// ReadCalibrator: selectorB, selectorA, then two fixed-point values.
inline constexpr std::uint32_t kCalibratorSelectorAOffset = 6;
inline constexpr std::uint32_t kCalibratorFirstOffset = 7;   // 4 bytes, 8.24 fixed point
inline constexpr std::uint32_t kCalibratorSecondOffset = 11; // 3 bytes, 16.8 fixed point, millionths
inline constexpr std::uint32_t kCalibratorReplySize = 14;

// Record sizes in multi-record replies.
inline constexpr std::uint32_t kSampleSize = 3;
inline constexpr std::uint32_t kADCRecordSize = 4;      // channel, sample
inline constexpr std::uint32_t kDgtRecordSize = 2;      // line, state
inline constexpr std::uint32_t kCnterRecordSize = 5;    // counter, 32-bit value
inline constexpr std::uint32_t kStateSize = 1;
inline constexpr std::uint32_t kCnterValueSize = 4;

// Snapshot tags: kind in bits 7..6, id in bits 5..0.
inline constexpr std::uint8_t kTagKindMask = 0xC0;
inline constexpr std::uint8_t kTagIdMask = 0x3F;
inline constexpr std::uint8_t kTagAnalog = 0x00;
inline constexpr std::uint8_t kTagDigital = 0x40;
inline constexpr std::uint8_t kTagCounter = 0x80;
inline constexpr std::uint8_t kTagInvalid = 0xC0;
// Snapshot record lengths, tag included.
inline constexpr std::uint32_t kTagAnalogRecordSize = 1 + kSampleSize;
inline constexpr std::uint32_t kTagDigitalRecordSize = 1 + kStateSize;
inline constexpr std::uint32_t kTagCounterRecordSize = 1 + kCnterValueSize;

}  // namespace usbdaq::wire
