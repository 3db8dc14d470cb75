/* Configures one analog channel, reads one sample and a short series from it,
 * and prints them in volts. Usage: usbdaq_read_series [CHANNEL] */
#include <stdio.h>
#include <stdlib.h>

#include "usbdaq.h"

#define SAMPLES 100
#define PERIOD_US 1000 /* with flag 1, the module samples every PERIOD_US microseconds */

int main(int argc, char **argv) {
    unsigned int channel = argc > 1 ? (unsigned int)strtoul(argv[1], NULL, 10) : 0;
    DAQ_Handle daq = NULL;
    /* Room for the most samples one reply can carry, the one safe size: the
     * module decides how many it sends, and the library cannot check. */
    static double series[DAQ_MAX_SERIES_SAMPLES];
    double volts = 0.0, low, high, sum = 0.0;
    int count = 0, i, status;

    if ((status = DAQ_Open(&daq)) != DAQ_Ok) {
        fprintf(stderr, "DAQ_Open failed with status %d (is the module plugged in?)\n", status);
        return 1;
    }
    /* The library forgets channel configurations at every open: configure first. */
    status = DAQ_SetADCConf(daq, channel, 1, 1); /* enabled, gain 1: +-10 V */
    if (status == DAQ_Ok) status = DAQ_ReadADC(daq, channel, &volts);
    if (status == DAQ_Ok) status = DAQ_ReadADCEx(daq, channel, 1, SAMPLES, PERIOD_US, &count, series);
    if (status != DAQ_Ok || count < 1) {
        fprintf(stderr, "reading channel %u failed with status %d\n", channel, status);
        DAQ_Close(daq);
        return 1;
    }
    low = high = series[0];
    for (i = 0; i < count; ++i) {
        if (series[i] < low) low = series[i];
        if (series[i] > high) high = series[i];
        sum += series[i];
    }
    printf("channel %u: %+.6f V\n", channel, volts);
    printf("series of %d samples: min %+.6f V, max %+.6f V, mean %+.6f V\n", count, low, high, sum / count);
    DAQ_Close(daq);
    return 0;
}
