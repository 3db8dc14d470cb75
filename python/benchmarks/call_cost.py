#!/usr/bin/env python3
"""Prints what the Python layer costs per call, against the virtual module.

    USBDAQ_LIBRARY=build/libusbdaq.so python3 python/benchmarks/call_cost.py

Each figure is the best of seven timed loops: a Module method, and the same
function called through bare ctypes with arrays sized for the reply, so the
ratio is the package's own cost. On the main thread a call is handed to the
package's worker thread, so that Ctrl-C can end the wait; on any other thread
it runs where it is called. The "thread" ratio is therefore the package's
checks, series buffer and result conversion alone, and the "main" ratio adds
the hand-over. The module, served by
usbdaq-sim on a pseudo-terminal, answers at once (no byte time, no latency,
no sample time), so a call costs host time and the pseudo-terminal's round
trip.
"""

import ctypes
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import usbdaq  # noqa: E402


def mean_seconds(call, repeats):
    call()  # warm: first-use binding and buffers
    start = time.perf_counter()
    for _ in range(repeats):
        call()
    return (time.perf_counter() - start) / repeats


def on_a_thread(measure):
    """What `measure` returns, run on a thread other than the main one."""
    result = []
    worker = threading.Thread(target=lambda: result.append(measure()))
    worker.start()
    worker.join()
    return result[0]


def compare(label, package_call, bare_call, repeats):
    # The best of several rounds: the pseudo-terminal's round trip varies
    # with the machine's load more than the package's cost does.
    # Rounds of the three in turn, so that each meets the same load.
    rounds = [(mean_seconds(package_call, repeats), on_a_thread(lambda: mean_seconds(package_call, repeats)),
               mean_seconds(bare_call, repeats)) for _ in range(7)]
    main, thread, bare = (min(column) for column in zip(*rounds))
    print(f"{label:<28} main {main * 1e6:9.1f} us  thread {thread * 1e6:9.1f} us  bare ctypes "
          f"{bare * 1e6:9.1f} us   ratio main {main / bare:5.2f}  thread {thread / bare:5.2f}")


def main():
    with usbdaq.simulated("bytetime=off latency=0 sampletime=off") as daq:
        daq.set_adc_conf(0, True, 1)
        dll, handle = daq._library, daq._handle
        volts = ctypes.c_double()
        read_adc = dll.function("DAQ_ReadADC")
        compare("read_adc", lambda: daq.read_adc(0),
                lambda: read_adc(handle, 0, ctypes.byref(volts)), 2000)
        read_all = dll.function("DAQ_ReadAll")
        ids = [(ctypes.c_int * usbdaq.DAQ_SNAPSHOT_IDS)() for _ in range(3)]
        adc = (ctypes.c_double * usbdaq.DAQ_SNAPSHOT_VALUES)()
        dgt = (ctypes.c_int * usbdaq.DAQ_SNAPSHOT_VALUES)()
        cnt = (ctypes.c_int * usbdaq.DAQ_SNAPSHOT_VALUES)()
        compare("read_all", daq.read_all,
                lambda: read_all(handle, ids[0], adc, ids[1], dgt, ids[2], cnt), 1000)
        read_ex = dll.function("DAQ_ReadADCEx")
        count = ctypes.c_int()
        for n in (1, 1000, 100_000, 1_000_000):
            buffer = (ctypes.c_double * n)()
            repeats = max(3, min(300, 300_000 // n))
            compare(f"read_adc_ex {n:>9} samples",
                    lambda: daq.read_adc_ex(0, True, n, 1),
                    lambda: read_ex(handle, 0, 1, n, 1, ctypes.byref(count), buffer), repeats)


if __name__ == "__main__":
    main()
