/*
 * usbdaq - driver library for USB data-acquisition modules.
 *
 * A flat C interface of nineteen functions. Every function returns a status
 * code (DAQ_Ok on success) and writes its results only through the pointers
 * the caller passes. Calls block the calling thread; the library keeps
 * process-wide state without locks, so never call two of these functions at
 * the same time, from any threads.
 *
 * One module is open per process at a time: a second DAQ_Open while one is
 * open fails with DAQ_ErrOpen (close the first, then open again). The
 * library's state belongs to the process, not to a handle: one cache of the
 * channel configurations that converts every sample to volts, and one record
 * of the replies the open module still owes. Two modules open at once would
 * share them, each converting its samples at the gains configured on the
 * other. A call with any other handle value (null, never issued, closed)
 * reaches no module and leaves that state as it is.
 *
 * Multi-record reads fill count-prefixed arrays: the id array receives the
 * record count n in element 0 and the ids in elements 1..n; the paired value
 * array receives the values in elements 0..n-1 (value i belongs to id i+1).
 * Size the arrays with the DAQ_*_IDS / DAQ_*_VALUES constants below: a reply
 * that holds more records than that is rejected with DAQ_ErrBadReply and
 * nothing is written past the bound.
 */
#ifndef USBDAQ_H
#define USBDAQ_H

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention: standard call on 32-bit Windows, the default elsewhere. */
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define DAQ_CALL __stdcall
#else
#define DAQ_CALL
#endif

/* Export control: the library defines USBDAQ_BUILDING while it compiles. */
#if defined(_WIN32)
/* The DLL's export table (names and ordinals) comes from its module-definition
 * file alone, so the library marks nothing for export itself. */
#if defined(USBDAQ_BUILDING) || defined(USBDAQ_STATIC)
#define DAQ_API
#else
#define DAQ_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define DAQ_API __attribute__((visibility("default")))
#else
#define DAQ_API
#endif

/* The open module: opaque, handed out by DAQ_Open and passed back to every
 * other function. */
typedef void *DAQ_Handle;

/* Status codes (a signed 32-bit int). */
enum DAQ_Status {
    DAQ_Ok = 0,                /* success */
    DAQ_ErrOpen = 1,           /* no module could be opened (none attached?) */
    DAQ_ErrWrite = 2,          /* a request was not written whole to the module */
    DAQ_ErrHandshake = 4,      /* the module did not answer the handshake while opening */
    DAQ_ErrTimeout = 5,        /* no complete reply arrived within the time limit */
    DAQ_ErrNullHandle = 6,     /* the handle argument is null */
    DAQ_ErrInvalid = 7,        /* set command not echoed, wrong reply header (DAQ_ReadDgt,
                                  DAQ_ReadCnter, DAQ_ReadADCEx; DAQ_ReadADC gives
                                  DAQ_ErrBadReply), channel configured but disabled, or
                                  PWM duty outside 1..99 */
    DAQ_ErrNotConfigured = 8,  /* analog channel not configured with DAQ_SetADCConf since the
                                  open, the last mode change or a configuration of it that
                                  timed out */
    DAQ_ErrBadReply = 9,       /* reply too short, for another command or item, truncated,
                                  with an unknown record kind, or more records than fit */
    DAQ_ErrReplyChannel = 102, /* a multi-channel reply names a channel not configured or
                                  not enabled */
    DAQ_ErrNoMemory = 103,     /* the library could not allocate memory for a request or
                                  reply; nothing was written to the caller */
    DAQ_ErrLinkLost = 104,     /* the device went away during a wait without a time limit
                                  (DAQ_ReadADCEx): the driver failed for about a second
                                  without a break; close and reopen the module */
    DAQ_ErrInternal = 105      /* an unexpected internal failure; should never happen */
};

/* Array bounds for the count-prefixed reads. Channel, line and counter numbers
 * are one byte on the wire, so a module reports at most 256 of each; the
 * snapshot's ids are six bits, so at most 64 records of each kind. */
#define DAQ_MAX_RECORDS 256
#define DAQ_RECORD_IDS (DAQ_MAX_RECORDS + 1)   /* length of channels/lines/counters arrays */
#define DAQ_RECORD_VALUES DAQ_MAX_RECORDS      /* length of the paired value arrays */
#define DAQ_MAX_SNAPSHOT_RECORDS 64
#define DAQ_SNAPSHOT_IDS (DAQ_MAX_SNAPSHOT_RECORDS + 1)
#define DAQ_SNAPSHOT_VALUES DAQ_MAX_SNAPSHOT_RECORDS

/* DAQ_ReadADCEx: the module decides how many samples it sends. The largest
 * reply frame the wire can carry holds this many, so an array of this length
 * is always enough; a smaller one must hold as many as the module is known
 * to send, which the library cannot check. */
#define DAQ_MAX_SERIES_SAMPLES 5592402

/* Opens the first module, handshakes with it and stores its handle in
 * *handleOut (must be valid; untouched on failure). Forgets every analog
 * channel configuration, whatever the outcome. On Linux the setting
 * USBDAQ_DEVICE may name the module's tty; the library reads no other
 * setting. One module per process (see above) and one program at a time: an
 * open while this process has a module open, or on a tty that another
 * program has open through this library (or locked), gives DAQ_ErrOpen. */
DAQ_API int DAQ_CALL DAQ_Open(DAQ_Handle *handleOut);

/* Handshakes once more, ignoring the result, and closes the module; returns
 * DAQ_Ok for any non-null handle. A module that does not answer makes the
 * handshake take its 5 s; one that the driver reports gone for good ends it
 * at once. */
DAQ_API int DAQ_CALL DAQ_Close(DAQ_Handle handle);

/* Sets the acquisition mode (low byte of mode); on success every analog
 * channel must be configured again, and after DAQ_ErrTimeout too: the module
 * may have changed mode with its echo late or lost. A refusal (DAQ_ErrInvalid)
 * or a failed write keeps every channel. */
DAQ_API int DAQ_CALL DAQ_SetADCMode(DAQ_Handle handle, int mode);

/* Enables or disables analog channel `channel` with `gain` (input range is
 * +-10 V / gain); the library remembers it for converting samples. After
 * DAQ_ErrTimeout the channel reads as not configured (DAQ_ErrNotConfigured)
 * until it is configured again: the module may have applied the new gain
 * with its echo late or lost. A refusal (DAQ_ErrInvalid) or a failed write
 * keeps what the channel had. */
DAQ_API int DAQ_CALL DAQ_SetADCConf(DAQ_Handle handle, unsigned int channel, int enable,
                                    int gain);

/* Sets the sample rate (low 24 bits of rate; meaning defined by the module). */
DAQ_API int DAQ_CALL DAQ_SetADCRate(DAQ_Handle handle, int rate);

/* Reads one sample of a configured, enabled channel into *volts. */
DAQ_API int DAQ_CALL DAQ_ReadADC(DAQ_Handle handle, unsigned int channel, double *volts);

/* Reads a series of samples of a configured, enabled channel: *count receives
 * n and volts[0..n-1] the samples.
 *
 * volts must have room for DAQ_MAX_SERIES_SAMPLES doubles (about 43 MiB): the
 * most one reply can carry, so always enough. A smaller array will do only
 * when it holds as many samples as the module is known to send for these
 * settings, which the library cannot check: the module alone decides n from
 * flag, settingA and settingB (their meaning is the module's; its
 * documentation says how many samples a setting asks for), and the library
 * learns n only from the reply's length.
 *
 * An unconfigured or disabled channel gives DAQ_ErrNotConfigured or
 * DAQ_ErrInvalid before anything is sent. Waits without a time limit while the
 * module is attached (DAQ_ErrLinkLost if it goes away). The samples go into
 * volts as they arrive: on DAQ_ErrBadReply (a partial sample at the end) the
 * whole samples before it are in volts, and on DAQ_ErrLinkLost the whole
 * samples that came before the module went away; *count is left alone. */
DAQ_API int DAQ_CALL DAQ_ReadADCEx(DAQ_Handle handle, unsigned int channel, int flag,
                                   int settingA, int settingB, int *count, double *volts);

/* Reads every analog channel the module reports: channels[DAQ_RECORD_IDS],
 * volts[DAQ_RECORD_VALUES]. */
DAQ_API int DAQ_CALL DAQ_ReadADCs(DAQ_Handle handle, int *channels, double *volts);

/* Reads one digital line: *state receives 0 or 1. */
DAQ_API int DAQ_CALL DAQ_ReadDgt(DAQ_Handle handle, int line, int *state);

/* Reads every digital line: lines[DAQ_RECORD_IDS], states[DAQ_RECORD_VALUES]. */
DAQ_API int DAQ_CALL DAQ_ReadDgts(DAQ_Handle handle, int *lines, int *states);

/* Drives a digital output to a fixed level (state non-zero is high). */
DAQ_API int DAQ_CALL DAQ_WriteDgtStatus(DAQ_Handle handle, int line, int state);

/* Drives a digital output with PWM: low 24 bits of pwmSetting, duty 1..99. */
DAQ_API int DAQ_CALL DAQ_WriteDgtPWM(DAQ_Handle handle, int line, int pwmSetting, int duty);

/* Configures a counter (flag non-zero or zero). */
DAQ_API int DAQ_CALL DAQ_SetCnterConf(DAQ_Handle handle, int counter, int flag);

/* Reads one counter's 32-bit value into *value. */
DAQ_API int DAQ_CALL DAQ_ReadCnter(DAQ_Handle handle, int counter, int *value);

/* Reads every counter: counters[DAQ_RECORD_IDS], values[DAQ_RECORD_VALUES]. */
DAQ_API int DAQ_CALL DAQ_ReadCnters(DAQ_Handle handle, int *counters, int *values);

/* Reads every input in one request into three pairs of count-prefixed arrays:
 * id arrays of DAQ_SNAPSHOT_IDS, value arrays of DAQ_SNAPSHOT_VALUES. */
DAQ_API int DAQ_CALL DAQ_ReadAll(DAQ_Handle handle, int *adcChannels, double *adcVolts,
                                 int *dgtLines, int *dgtStates, int *cnterIds,
                                 int *cnterValues);

/* Drives an analog output to a fixed level (low 16 bits of level). */
DAQ_API int DAQ_CALL DAQ_WriteDACVolt(DAQ_Handle handle, int channel, int level);

/* Drives an analog output with a waveform (low byte of waveform, low 24 bits
 * of waveSetting). */
DAQ_API int DAQ_CALL DAQ_WriteDACWave(DAQ_Handle handle, int channel, int waveSetting,
                                      int waveform);

/* Reads the calibration pair selected by selectorA and selectorB into
 * *firstValue and *secondValue. The handle is passed to the driver untested. */
DAQ_API int DAQ_CALL DAQ_ReadCalibrator(DAQ_Handle handle, int selectorA, int selectorB,
                                        double *firstValue, double *secondValue);

#ifdef __cplusplus
}
#endif

#endif /* USBDAQ_H */
