"""Run by the kernel suite's guest: one script reads two modules, each named
by its chip's serial number and driven from a process of its own.

usage: two_modules.py CHANNEL SERIAL...   prints {"SERIAL": volts, ...}
"""
import contextlib
import json
import sys

import usbdaq

channel, serials = int(sys.argv[1]), sys.argv[2:]
with contextlib.ExitStack() as stack:
    modules = {s: stack.enter_context(usbdaq.open(serial=s, process=True)) for s in serials}
    for daq in modules.values():
        daq.set_adc_conf(channel, True, 1)
    print(json.dumps({s: daq.read_adc(channel) for s, daq in modules.items()}))
