// Calibration values: a pair selected by two bytes, decoded from fixed point.
#include "instrument/double_arithmetic.h"
#include "instrument/instrument.h"
#include "instrument/packets.h"
#include "link/link.h"
#include "usbdaq.h"

namespace usbdaq::instrument {

namespace {

constexpr double kFirstScale = 16777216.0;  // 8.24 fixed point: 2^24
constexpr double kSecondScale = 256.0;      // 16.8 fixed point: 2^8
// The second value is in millionths. Multiplying by this double (the one
// nearest 10^-6) can differ in the last bit from dividing by 10^6; the
// module's figures are made by multiplying.
constexpr double kMicro = 0.000001;

}  // namespace

int readCalibrator(DeviceHandle handle, int selectorA, int selectorB, double* firstValue,
                   double* secondValue) {
    const std::uint8_t a = lowByte(selectorA);
    const std::uint8_t b = lowByte(selectorB);
    // selectorB goes first on the wire, and comes back first.
    const link::FrameBuffer request = makeRequest<wire::kReadCalibrator>(b, a);
    link::FrameBuffer reply = link::FrameBuffer::forReply();
    if (const int status = link::exchange(handle, request, reply, link::kCommandLimitMs);
        status != DAQ_Ok) {
        return status;
    }
    if (!hasHeader(reply, wire::kReadCalibrator.code, wire::kCalibratorFirstOffset) ||
        reply[wire::kReplyItemOffset] != b || reply[wire::kCalibratorSelectorAOffset] != a ||
        reply.size < wire::kCalibratorReplySize) {
        return DAQ_ErrBadReply;
    }
    const std::uint8_t* first = reply.data.get() + wire::kCalibratorFirstOffset;
    const std::uint8_t* second = reply.data.get() + wire::kCalibratorSecondOffset;
    // Both quotients are exact; only the scaling to units rounds.
    *firstValue = readS32(first) / kFirstScale;
    *secondValue = readS24(second) / kSecondScale * kMicro;
    return DAQ_Ok;
}

}  // namespace usbdaq::instrument
