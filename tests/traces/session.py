#!/usr/bin/env python3
"""The calls of one recorded session, for the committed traces beside this
file: one session per fault class, each printing every result to the last bit
(repr of the volts), every status and every count.

    session.py CLASS            opens the module (USBDAQ_DEVICE) and runs them
    import session; session.run(daq, CLASS, print)   on a Module already open

make_traces.sh records them against the virtual module with its faults.
"""
import sys

import usbdaq

# The faults each class was recorded with (usbdaq-sim's options).
FAULTS = {
    "late-reply": "fault=late@ReadADC#2",
    "lost-echo": "fault=silence@SetADCConf#2",
    "baud-57600": "baud=57600",
    "vanish-mid-series": "fault=vanish@ReadADCEx#2",
}


def attempt(say, what, call):
    """Says what the call returned, or which status it failed with."""
    try:
        say(f"{what}: {call()!r}")
    except usbdaq.DaqError as error:
        say(f"{what}: failed with {type(error).__name__} status {error.status}")


def run(daq, name, say):
    attempt(say, "set_adc_conf 3", lambda: daq.set_adc_conf(3, True, 2))
    if name == "lost-echo":
        attempt(say, "set_adc_conf 5", lambda: daq.set_adc_conf(5, True, 1))
    attempt(say, "read_adc 3", lambda: daq.read_adc(3))
    if name == "late-reply":
        attempt(say, "read_adc 3 again", lambda: daq.read_adc(3))
        attempt(say, "read_adc 3 after", lambda: daq.read_adc(3))
    if name == "baud-57600":
        attempt(say, "read_dgts", lambda: daq.read_dgts(pairs=True))
        attempt(say, "read_cnters", lambda: daq.read_cnters(pairs=True))
    if name == "vanish-mid-series":
        for block in range(3):
            attempt(say, f"series {block}", lambda: [repr(v) for v in daq.read_adc_ex(3, True, 50, 200)])
    attempt(say, "read_adcs", lambda: daq.read_adcs(pairs=True))


def main():
    name = sys.argv[1]
    lines = []
    try:
        with usbdaq.open() as daq:
            run(daq, name, lines.append)
    except usbdaq.DaqError as error:
        lines.append(f"close: failed with {type(error).__name__} status {error.status}")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
