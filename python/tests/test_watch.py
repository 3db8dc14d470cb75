"""usbdaq.watch(): the tool's device events as Events. Here on a made-up
sysfs tree, which gives the modules present when the watch starts (the
kernel's attach and detach events are the kernel suite's, under QEMU), and
Ctrl-C, which ends it at once with its tool."""

import os
import signal
import subprocess
import sys
import time
import unittest

import usbdaq

from .test_serial import chips
from .test_several_modules import ended

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def places(dev):
    return os.path.join(os.path.dirname(dev), "sys", "class", "tty"), dev


class WatchTest(unittest.TestCase):
    def test_modules_present_at_the_start(self):
        with chips([("DAQ0077", ""), ("DAQ0042", "")]) as dev:
            events = usbdaq.watch(_places=places(dev))
            try:
                first = [next(events), next(events)]
            finally:
                events.close()
        self.assertEqual([(e.kind, e.serial, e.tty, e.vendor_id, e.product_id) for e in first],
                         [("present", "DAQ0077", f"{dev}/ttyUSB0", "0403", "6001"),
                          ("present", "DAQ0042", f"{dev}/ttyUSB1", "0403", "6001")])
        self.assertRegex(first[0].time, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_ctrl_c_ends_it_at_once_with_its_tool(self):
        with chips([("DAQ0042", "")]) as dev:
            script = ("import signal, sys, usbdaq\n"
                      "# As in a terminal: a test runner started in the background may pass Ctrl-C on ignored.\n"
                      "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                      f"for event in usbdaq.watch(_places={places(dev)!r}):\n"
                      "    print(event.serial, flush=True)\n")
            # Its own process group, as a terminal's foreground job is: Ctrl-C reaches every process in it.
            child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=HERE),
                                     start_new_session=True)
            try:
                self.assertEqual(child.stdout.readline(), "DAQ0042\n")
                tools = subprocess.run(["pgrep", "-g", str(child.pid), "-f", "list --watch"],
                                       capture_output=True, text=True).stdout.split()
                self.assertEqual(len(tools), 1)
                started = time.monotonic()
                os.killpg(child.pid, signal.SIGINT)
                child.wait(10)
                took = time.monotonic() - started
                self.assertIn("KeyboardInterrupt", child.stderr.read())
            finally:
                child.kill()
                child.wait()
                child.stdout.close()
                child.stderr.close()
        self.assertLess(took, 1.0)
        self.assertTrue(ended(int(tools[0])), "the tool outlived the watch")


if __name__ == "__main__":
    unittest.main()
