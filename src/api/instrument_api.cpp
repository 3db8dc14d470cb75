// The exported instrument functions: refuse a null handle before anything
// else, then hand over to the instrument layer, which tests the cache and the
// remaining arguments before any traffic. No exception crosses this line.
#include "api/boundary.h"
#include "instrument/instrument.h"
#include "usbdaq.h"

namespace in = usbdaq::instrument;

namespace {

// Runs the body only for a non-null handle, and inside guarded, so an exception comes back as a
// status and noexcept holds. The body must return int; int{...} gives both arms of the conditional
// that same type.
template <typename Body>
int withHandle(DAQ_Handle handle, Body&& body) noexcept {
    return usbdaq::api::guarded([&] { return handle == nullptr ? int{DAQ_ErrNullHandle} : body(); });
}

}  // namespace

extern "C" {

// The lambda captures the arguments by reference, which is sound because withHandle calls it
// before this function returns. The other functions here rely on the same.
DAQ_API int DAQ_CALL DAQ_SetADCMode(DAQ_Handle handle, int mode) {
    return withHandle(handle, [&] { return in::setADCMode(handle, mode); });
}

DAQ_API int DAQ_CALL DAQ_SetADCConf(DAQ_Handle handle, unsigned int channel, int enable, int gain) {
    return withHandle(handle, [&] { return in::setADCConf(handle, channel, enable, gain); });
}

DAQ_API int DAQ_CALL DAQ_SetADCRate(DAQ_Handle handle, int rate) {
    return withHandle(handle, [&] { return in::setADCRate(handle, rate); });
}

// The null handle wins over every other fault: a null handle with a null volts pointer gives
// DAQ_ErrNullHandle, and volts is not touched.
DAQ_API int DAQ_CALL DAQ_ReadADC(DAQ_Handle handle, unsigned int channel, double* volts) {
    return withHandle(handle, [&] { return in::readADC(handle, channel, volts); });
}

// The flag, both settings and both output pointers pass through as given; nothing but the handle
// is tested at this level.
DAQ_API int DAQ_CALL DAQ_ReadADCEx(DAQ_Handle handle, unsigned int channel, int flag, int settingA,
                                   int settingB, int* count, double* volts) {
    return withHandle(handle, [&] {
        return in::readADCEx(handle, channel, flag, settingA, settingB, count, volts);
    });
}

DAQ_API int DAQ_CALL DAQ_ReadADCs(DAQ_Handle handle, int* channels, double* volts) {
    return withHandle(handle, [&] { return in::readADCs(handle, channels, volts); });
}

DAQ_API int DAQ_CALL DAQ_ReadDgt(DAQ_Handle handle, int line, int* state) {
    return withHandle(handle, [&] { return in::readDgt(handle, line, state); });
}

// Both arrays are int*, so swapping them in the call below would still compile; keep lines before
// states.
DAQ_API int DAQ_CALL DAQ_ReadDgts(DAQ_Handle handle, int* lines, int* states) {
    return withHandle(handle, [&] { return in::readDgts(handle, lines, states); });
}

DAQ_API int DAQ_CALL DAQ_WriteDgtStatus(DAQ_Handle handle, int line, int state) {
    return withHandle(handle, [&] { return in::writeDgtStatus(handle, line, state); });
}

// Three ints in a row have the same hazard: the compiler cannot notice if pwmSetting and duty
// change places.
DAQ_API int DAQ_CALL DAQ_WriteDgtPWM(DAQ_Handle handle, int line, int pwmSetting, int duty) {
    return withHandle(handle, [&] { return in::writeDgtPWM(handle, line, pwmSetting, duty); });
}

DAQ_API int DAQ_CALL DAQ_SetCnterConf(DAQ_Handle handle, int counter, int flag) {
    return withHandle(handle, [&] { return in::setCnterConf(handle, counter, flag); });
}

DAQ_API int DAQ_CALL DAQ_ReadCnter(DAQ_Handle handle, int counter, int* value) {
    return withHandle(handle, [&] { return in::readCnter(handle, counter, value); });
}

DAQ_API int DAQ_CALL DAQ_ReadCnters(DAQ_Handle handle, int* counters, int* values) {
    return withHandle(handle, [&] { return in::readCnters(handle, counters, values); });
}

// The last four pointers are all int*, so their order here has to match in::readAll exactly, with
// no help from the compiler.
DAQ_API int DAQ_CALL DAQ_ReadAll(DAQ_Handle handle, int* adcChannels, double* adcVolts,
                                 int* dgtLines, int* dgtStates, int* cnterIds, int* cnterValues) {
    return withHandle(handle, [&] {
        return in::readAll(handle, adcChannels, adcVolts, dgtLines, dgtStates, cnterIds,
                           cnterValues);
    });
}

// The level is handed on as an int, with no conversion here.
DAQ_API int DAQ_CALL DAQ_WriteDACVolt(DAQ_Handle handle, int channel, int level) {
    return withHandle(handle, [&] { return in::writeDACVolt(handle, channel, level); });
}

DAQ_API int DAQ_CALL DAQ_WriteDACWave(DAQ_Handle handle, int channel, int waveSetting,
                                      int waveform) {
    return withHandle(handle, [&] { return in::writeDACWave(handle, channel, waveSetting, waveform); });
}

// The one function that does not refuse a null handle: the driver does.
DAQ_API int DAQ_CALL DAQ_ReadCalibrator(DAQ_Handle handle, int selectorA, int selectorB,
                                        double* firstValue, double* secondValue) {
    // Uses guarded directly, so a null handle reaches in::readCalibrator while exceptions still
    // become statuses. Going through withHandle would answer DAQ_ErrNullHandle before that layer
    // is reached.
    return usbdaq::api::guarded([&] {
        return in::readCalibrator(handle, selectorA, selectorB, firstValue, secondValue);
    });
}

}  // extern "C"
