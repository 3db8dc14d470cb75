#!/usr/bin/env python3
"""Prints what the Python layer costs per call, against the virtual module.

    USBDAQ_LIBRARY=build/libusbdaq.so python3 python/benchmarks/call_cost.py

Each figure is the mean of a timed loop: a Module method, and the same
function called through bare ctypes, so the difference is the package's own
cost (argument checks, lock, result conversion). The module, served by
usbdaq-sim on a pseudo-terminal, answers at once (no byte time, no latency),
so a call costs host time and the pseudo-terminal's round trip; a series still
takes its samples in real time, one microsecond apart.
"""

import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import usbdaq  # noqa: E402


def mean_seconds(call, repeats):
    start = time.perf_counter()
    for _ in range(repeats):
        call()
    return (time.perf_counter() - start) / repeats


def main():
    with usbdaq.simulated("bytetime=off latency=0") as daq:
        daq.set_adc_conf(0, True, 1)
        dll, handle = daq._library, daq._handle
        volts = ctypes.c_double()
        raw = dll.function("DAQ_ReadADC")
        package = mean_seconds(lambda: daq.read_adc(0), 5000)
        bare = mean_seconds(lambda: raw(handle, 0, ctypes.byref(volts)), 5000)
        print(f"read_adc          {package * 1e6:8.1f} us   bare ctypes {bare * 1e6:8.1f} us")
        package = mean_seconds(daq.read_all, 2000)
        print(f"read_all          {package * 1e6:8.1f} us")
        for n in (1, 1000, 100_000, 1_000_000):
            repeats = max(3, 20_000 // max(n // 100, 1))
            seconds = mean_seconds(lambda: daq.read_adc_ex(0, True, n, 1), min(repeats, 200))
            print(f"read_adc_ex {n:>9} samples {seconds * 1e3:9.3f} ms"
                  f"   {n / seconds / 1e6:7.2f} M samples/s")


if __name__ == "__main__":
    main()
