// Reads every input of the module at once and prints it. Shows the handle in
// a small RAII class, so the module is closed on every way out.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "usbdaq.h"

class Daq {
public:
    Daq() {
        if (int status = DAQ_Open(&handle_); status != DAQ_Ok)
            throw std::runtime_error("DAQ_Open failed with status " + std::to_string(status));
    }
    ~Daq() { DAQ_Close(handle_); }
    Daq(const Daq&) = delete;
    Daq& operator=(const Daq&) = delete;

    void check(int status, const char* what) const {
        if (status != DAQ_Ok) throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(status));
    }
    DAQ_Handle get() const { return handle_; }

private:
    DAQ_Handle handle_ = nullptr;
};

int main() try {
    Daq daq;
    // The snapshot converts every analog channel the module reports, so each
    // must be configured after opening: here channels 0..7 at gain 1 (+-10 V).
    for (unsigned channel = 0; channel < 8; ++channel)
        daq.check(DAQ_SetADCConf(daq.get(), channel, 1, 1), "DAQ_SetADCConf");

    int adcIds[DAQ_SNAPSHOT_IDS], dgtIds[DAQ_SNAPSHOT_IDS], cnterIds[DAQ_SNAPSHOT_IDS];
    double volts[DAQ_SNAPSHOT_VALUES];
    int states[DAQ_SNAPSHOT_VALUES], counts[DAQ_SNAPSHOT_VALUES];
    daq.check(DAQ_ReadAll(daq.get(), adcIds, volts, dgtIds, states, cnterIds, counts), "DAQ_ReadAll");

    // Element 0 of each id array is the count; value i belongs to id i + 1.
    for (int i = 0; i < adcIds[0]; ++i) std::printf("analog channel %2d  %+.6f V\n", adcIds[i + 1], volts[i]);
    for (int i = 0; i < dgtIds[0]; ++i) std::printf("digital line   %2d  %s\n", dgtIds[i + 1], states[i] ? "high" : "low");
    for (int i = 0; i < cnterIds[0]; ++i)
        std::printf("counter        %2d  %u\n", cnterIds[i + 1], static_cast<unsigned>(counts[i]));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
