// The module's command set: one entry per request the library sends. The
// library, the virtual module, the tools and the tests all take command codes
// and payload lengths from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace usbdaq::wire {

inline constexpr std::uint8_t kSync = 0xAA;
inline constexpr std::uint32_t kReplyHeaderSize = 4;  // sync + 24-bit length
inline constexpr std::uint32_t kMaxReplyPayloadLength = 0xFFFFFF;  // what 24 bits can announce

enum class ReplyKind : std::uint8_t {
    Echo,  // the reply repeats the request's payload byte for byte
    Data,  // the reply's payload starts with the request's command code
};

struct Command {
    std::string_view name;
    std::uint8_t code;
    std::uint8_t payloadLength;  // counts the command code
    ReplyKind reply;
    // Data replies: how many of the request's argument bytes the reply repeats
    // right after its command code (the item it answers for).
    std::uint8_t repeatedArguments = 0;

    constexpr std::uint32_t packetSize() const { return payloadLength + 2u; }
};

inline constexpr Command kReadADC{"ReadADC", 0x00, 2, ReplyKind::Data, 1};
// One code serves both analog-output commands; the byte after the channel
// tells a fixed level (1) from a waveform number.
inline constexpr Command kWriteDACVolt{"WriteDACVolt", 0x02, 5, ReplyKind::Echo};
inline constexpr Command kWriteDACWave{"WriteDACWave", 0x02, 6, ReplyKind::Echo};
inline constexpr Command kPing{"Ping", 0x03, 1, ReplyKind::Echo};
inline constexpr Command kReadDgt{"ReadDgt", 0x08, 2, ReplyKind::Data, 1};
// Likewise for digital outputs: kind byte 1 is a fixed level, 2 is PWM.
inline constexpr Command kWriteDgtStatus{"WriteDgtStatus", 0x0A, 4, ReplyKind::Echo};
inline constexpr Command kWriteDgtPWM{"WriteDgtPWM", 0x0A, 7, ReplyKind::Echo};
inline constexpr Command kSetADCMode{"SetADCMode", 0x0B, 2, ReplyKind::Echo};
inline constexpr Command kReadCnter{"ReadCnter", 0x10, 2, ReplyKind::Data, 1};
inline constexpr Command kSetADCConf{"SetADCConf", 0x13, 3, ReplyKind::Echo};
inline constexpr Command kSetADCRate{"SetADCRate", 0x1B, 4, ReplyKind::Echo};
inline constexpr Command kReadAll{"ReadAll", 0x20, 1, ReplyKind::Data};
inline constexpr Command kSetCnterConf{"SetCnterConf", 0x23, 3, ReplyKind::Echo};
inline constexpr Command kReadADCs{"ReadADCs", 0x28, 1, ReplyKind::Data};
inline constexpr Command kReadDgts{"ReadDgts", 0x30, 1, ReplyKind::Data};
inline constexpr Command kReadCnters{"ReadCnters", 0x38, 1, ReplyKind::Data};
inline constexpr Command kReadADCEx{"ReadADCEx", 0x48, 9, ReplyKind::Data, 1};
inline constexpr Command kReadCalibrator{"ReadCalibrator", 0xF0, 3, ReplyKind::Data, 2};

inline constexpr std::array kCommands{
    kReadADC,   kWriteDACVolt,  kWriteDACWave, kPing,        kReadDgt,
    kWriteDgtStatus, kWriteDgtPWM, kSetADCMode, kReadCnter,  kSetADCConf,
    kSetADCRate, kReadAll,      kSetCnterConf, kReadADCs,    kReadDgts,
    kReadCnters, kReadADCEx,    kReadCalibrator,
};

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
