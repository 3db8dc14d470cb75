#!/usr/bin/python3
"""Python figures, all in this one process against one usbdaq-sim pty, each
case against its references in rotating rounds after a warm-up round (as
bench/harness.h does for the C++ figures):

- per call: the package's Module.read_adc (on the main thread, so handed
  to its worker thread, and opened interruptible=False, so not), the same
  DAQ_ReadADC through bare ctypes, and one analog read written directly with pyserial, as a user
  would write it without usbdaq;
- a series at each length of SAMPLES (a comma-separated list): Module.read_adc_ex,
  DAQ_ReadADCEx through bare ctypes into a NumPy array, and pyserial reading
  the reply with the samples decoded by NumPy in the same double arithmetic.
  A short series shows what a call costs; a long one hides it.

The per-call figure takes ten times the rounds, each short, so that a burst
of load on the machine falls on every case alike. Around each turn the wall clock and the process's CPU time are read. Prints
one JSON object per figure, with every kept round's readings.

usage: python_bench.py LIBRARY DEVICE CALLS SAMPLES[,SAMPLES...] ROUNDS
"""
import ctypes
import json
import os
import sys
import time

import numpy
import serial

CHANNEL = 3         # one-sample reads: a 50 Hz sine
SERIES_CHANNEL = 0  # series: DC, cheap for the module to make
GAIN = 1
SYNC = 0xAA
HEADER = 13         # series reply: samples start here


def transact(port, request, reply_len):
    port.write(request)
    reply = port.read(reply_len)
    if len(reply) != reply_len:
        raise SystemExit("python_bench: pyserial got no complete reply within the timeout")
    return reply


def pyserial_read_adc(port):
    reply = transact(port, bytes([SYNC, 0x02, 0x00, CHANNEL]), 9)
    if reply[0] != SYNC or reply[4] != 0x00 or reply[5] != CHANNEL:
        raise SystemExit("python_bench: unexpected reply " + reply.hex())
    raw = int.from_bytes(reply[6:9], "big", signed=True)
    return (10.0 / GAIN) * raw / 8388607.0


def series_request(samples):
    # DAQ_ReadADCEx with flag 0 and settingA = the count (bench/series_request.h)
    return bytes([SYNC, 0x09, 0x48, SERIES_CHANNEL, 0,
                  (samples >> 16) & 0xFF, (samples >> 8) & 0xFF, samples & 0xFF, 0, 0, 0])


def pyserial_series(port, samples):
    frame = transact(port, series_request(samples), HEADER + 3 * samples)
    if frame[4] != 0x48 or frame[5] != SERIES_CHANNEL:
        raise SystemExit("python_bench: unexpected series reply")
    b = numpy.frombuffer(frame, dtype=numpy.uint8, offset=HEADER).reshape(-1, 3).astype(numpy.int32)
    raw = (b[:, 0] << 16) | (b[:, 1] << 8) | b[:, 2]
    raw = (raw ^ 0x800000) - 0x800000
    # The library's order: 10 / gain, times raw, divided by 8388607.
    return (10.0 / GAIN) * raw / 8388607.0


def measure(figure, items, rounds, cases):
    """cases: [(name, callable)]; runs them as bench/harness.h does."""
    kept = {name: {"wall_s": [], "cpu_s": []} for name, _ in cases}
    n = len(cases)
    for r in range(rounds + 1):
        for k in range(n):
            name, run = cases[(r + k) % n]
            cpu, wall = time.process_time(), time.perf_counter()
            run()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            if r:
                kept[name]["wall_s"].append(wall)
                kept[name]["cpu_s"].append(cpu)
    print(json.dumps({"figure": figure, "items": items, "rounds": rounds, "cases": kept}), flush=True)


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    library, device = sys.argv[1], sys.argv[2]
    calls, rounds = int(sys.argv[3]), int(sys.argv[5])
    lengths = [int(n) for n in sys.argv[4].split(",")]
    os.environ["USBDAQ_LIBRARY"] = library
    os.environ["USBDAQ_DEVICE"] = device
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import usbdaq

    # pyserial first: the library's open makes the tty exclusive.
    with serial.Serial(device, 115200, timeout=10) as port, usbdaq.open() as daq:
        for channel in (CHANNEL, SERIES_CHANNEL):
            daq.set_adc_conf(channel, True, GAIN)
        daq.set_adc_rate(0xFFFFFF)
        dll, handle = daq._library, daq._handle
        read_adc = dll.function("DAQ_ReadADC")
        read_adc_ex = dll.function("DAQ_ReadADCEx")
        volts = ctypes.c_double()

        def bare_read():
            if read_adc(handle, CHANNEL, ctypes.byref(volts)) != 0:
                raise SystemExit("python_bench: DAQ_ReadADC failed")
            return volts.value

        def bare_series(samples):
            out = numpy.empty(samples)
            count = ctypes.c_int()
            pointer = out.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
            if read_adc_ex(handle, SERIES_CHANNEL, 0, samples, 0, ctypes.byref(count), pointer) != 0 \
                    or count.value != samples:
                raise SystemExit("python_bench: DAQ_ReadADCEx failed")
            return out

        # The three series agree to the bit before anything is timed.
        for samples in lengths:
            package = daq.read_adc_ex(SERIES_CHANNEL, False, samples, 0)
            if not (numpy.array_equal(package, bare_series(samples))
                    and numpy.array_equal(package, pyserial_series(port, samples))):
                raise SystemExit(f"python_bench: the three series of {samples} differ")

        def repeat_n(n, one):
            def run():
                for _ in range(n):
                    one()
            return run

        def repeat(one):
            return repeat_n(calls, one)

        def not_interruptible(one):
            # As a module opened with usbdaq.open(interruptible=False): the
            # main thread's calls run there, without the worker's hand-over.
            def run():
                daq._interruptible = False
                try:
                    one()
                finally:
                    daq._interruptible = True
            return run

        measure("python-call", calls, 10 * rounds, [
            ("package", repeat(lambda: daq.read_adc(CHANNEL))),
            ("package-direct", not_interruptible(repeat(lambda: daq.read_adc(CHANNEL)))),
            ("ctypes", repeat(bare_read)),
            ("pyserial", repeat(lambda: pyserial_read_adc(port))),
        ])
        for samples in lengths:
            # About as many samples per figure at every length: short series
            # get more rounds, each of several series.
            per_turn = max(1, 65536 // samples)
            measure(f"python-series-{samples}", samples * per_turn, rounds * (1 if samples >= 65536 else 4), [
                ("package", repeat_n(per_turn, lambda: daq.read_adc_ex(SERIES_CHANNEL, False, samples, 0))),
                ("ctypes", repeat_n(per_turn, lambda: bare_series(samples))),
                ("pyserial-numpy", repeat_n(per_turn, lambda: pyserial_series(port, samples))),
            ])


if __name__ == "__main__":
    main()
