// The instrument functions behind the exported C interface. The caller (the C
// facade) has already refused a null handle; each function then tests its
// remaining arguments and the channel cache before any traffic, sends one
// request and decodes one reply. Results go only through the pointers given;
// counts and single values are written only on success.
#pragma once

#include <cstdint>

#include "driver/driver.h"

namespace usbdaq::instrument {

using driver::DeviceHandle;

// Analog input configuration (analog_config.cpp).
int setADCMode(DeviceHandle handle, int mode);
int setADCConf(DeviceHandle handle, std::uint32_t channel, int enable, int gain);
int setADCRate(DeviceHandle handle, int rate);

// Analog input reads (analog_input.cpp).
int readADC(DeviceHandle handle, std::uint32_t channel, double* volts);
int readADCEx(DeviceHandle handle, std::uint32_t channel, int flag, int settingA, int settingB,
              int* count, double* volts);
int readADCs(DeviceHandle handle, int* channels, double* volts);

// Digital lines (digital_io.cpp).
int readDgt(DeviceHandle handle, int line, int* state);
int readDgts(DeviceHandle handle, int* lines, int* states);
int writeDgtStatus(DeviceHandle handle, int line, int state);
int writeDgtPWM(DeviceHandle handle, int line, int pwmSetting, int duty);

// Counters (counters.cpp).
int setCnterConf(DeviceHandle handle, int counter, int flag);
int readCnter(DeviceHandle handle, int counter, int* value);
int readCnters(DeviceHandle handle, int* counters, int* values);

// Every input in one request (snapshot.cpp).
int readAll(DeviceHandle handle, int* adcChannels, double* adcVolts, int* dgtLines,
            int* dgtStates, int* cnterIds, int* cnterValues);

// Analog outputs (outputs.cpp) and calibration values (calibration.cpp).
int writeDACVolt(DeviceHandle handle, int channel, int level);
int writeDACWave(DeviceHandle handle, int channel, int waveSetting, int waveform);
// Takes any handle, null included: the driver refuses one it does not know.
int readCalibrator(DeviceHandle handle, int selectorA, int selectorB, double* firstValue,
                   double* secondValue);

// PWM duty in percent: the one argument with a range.
inline constexpr int kMinDuty = 1;
inline constexpr int kMaxDuty = 99;

}  // namespace usbdaq::instrument
