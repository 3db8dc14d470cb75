"""usbdaq.open(device=...) and why an open fails: the causes the tool names,
from the tool's own diagnosis (libusbdaq_diagnosis), in usbdaq.OpenError."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import usbdaq
from usbdaq import simulation

from .test_virtual_module import child_settings

# A child that holds a module open until its stdin closes.
HOLDER = """
import sys, usbdaq
from usbdaq import simulation
with simulation.serve() as tty, usbdaq.open(device=tty):
    print(tty, flush=True)
    sys.stdin.read()
"""


class DeviceTest(unittest.TestCase):
    def test_device_names_the_tty_and_the_setting_is_left_as_it_was(self):
        with simulation.serve() as tty, mock.patch.dict(os.environ, {"USBDAQ_DEVICE": "/dev/elsewhere"}):
            with usbdaq.open(device=tty) as daq:
                self.assertEqual(os.environ["USBDAQ_DEVICE"], "/dev/elsewhere")
                self.assertEqual(len(daq.read_dgts()), 16)
        for bad in ("", 3):
            with self.subTest(device=bad), self.assertRaises(TypeError):
                usbdaq.open(device=bad)


class OpenFailureTest(unittest.TestCase):
    def assert_cause(self, device, *parts):
        with self.assertRaises(usbdaq.OpenError) as caught:
            usbdaq.open(device=device)
        for part in parts:
            self.assertIn(part, caught.exception.cause)
            self.assertIn(part, str(caught.exception))
        return caught.exception

    def test_each_cause_the_tool_names(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "plain")
            open(plain, "w").close()
            cases = [
                ("/dev/no-such-module", ["no such file: /dev/no-such-module does not exist"]),
                (plain, [f"not a tty: {plain} is a regular file"]),
                (folder, [f"not a tty: {folder} is a directory"]),
                ("/dev/null", ["not a tty: /dev/null is a character device but not a terminal"]),
            ]
            for device, parts in cases:
                with self.subTest(device=device):
                    self.assert_cause(device, *parts)

    def test_no_module_attached(self):
        with mock.patch.dict(os.environ, {"USBDAQ_DEVICE": ""}):
            with self.assertRaises(usbdaq.OpenError) as caught:
                usbdaq.open()
        if os.listdir("/sys/bus/usb-serial/devices") if os.path.isdir("/sys/bus/usb-serial/devices") else []:
            self.skipTest("a USB serial device is attached here")
        self.assertIn("no module attached", caught.exception.cause)
        self.assertIn("name its tty with usbdaq.open(device=...), or try usbdaq.simulated()", caught.exception.cause)

    def test_in_use_by_another_program_and_already_open_here(self):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER], env=child_settings(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            tty = holder.stdout.readline().strip()
            self.assertTrue(tty.startswith("/dev/"), tty)
            self.assert_cause(tty, "in use by another program", f"PID {holder.pid}")
        finally:
            holder.stdin.close()
            holder.wait(30)
            holder.stdout.close()
        with simulation.serve() as tty, usbdaq.open(device=tty) as daq:
            self.assert_cause(tty, "already open in this process")
            self.assertTrue(daq.is_open)


if __name__ == "__main__":
    unittest.main()
