/* Opens the first module, says what answered, and closes it again. */
#include <stdio.h>

#include "usbdaq.h"

int main(void) {
    DAQ_Handle daq = NULL;
    int status = DAQ_Open(&daq);
    if (status != DAQ_Ok) {
        fprintf(stderr, "DAQ_Open failed with status %d%s\n", status,
                status == DAQ_ErrOpen ? ": no module found" : "");
        return 1;
    }
    printf("module opened and answering the handshake\n");
    status = DAQ_Close(daq);
    printf("module closed (status %d)\n", status);
    return status == DAQ_Ok ? 0 : 1;
}
