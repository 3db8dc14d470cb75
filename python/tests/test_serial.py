"""usbdaq.open(serial=...): the module whose chip has that USB serial
number, found by the tool's discovery (libusbdaq_diagnosis) in a made-up
sysfs tree whose ttys are virtual modules' pseudo-terminals."""

import contextlib
import os
import shutil
import tempfile
import unittest
from unittest import mock

import usbdaq
from usbdaq import _diagnosis, simulation


@contextlib.contextmanager
def chips(serials_and_options):
    """A sysfs tty class and a device folder in which ttyUSB<n> is the chip
    with the n-th serial, its /dev entry the pseudo-terminal of a virtual
    module with the n-th options; discovery looks there while it lasts.
    Yields the device folder, whose sibling sys/class/tty is the tree."""
    root = tempfile.mkdtemp()
    try:
        tree, dev = os.path.join(root, "sys", "class", "tty"), os.path.join(root, "dev")
        os.makedirs(tree)
        os.makedirs(dev)
        driver = os.path.join(root, "sys", "bus", "usb-serial", "drivers", "ftdi_sio")
        os.makedirs(driver)
        with contextlib.ExitStack() as stack:
            for n, (serial, options) in enumerate(serials_and_options):
                usb = os.path.join(root, "sys", "devices", "usb1", f"1-{n + 1}")
                port = os.path.join(usb, f"1-{n + 1}:1.0", f"ttyUSB{n}")
                os.makedirs(port)
                os.symlink(driver, os.path.join(port, "driver"))
                for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("serial", serial)):
                    with open(os.path.join(usb, name), "w") as f:
                        f.write(value + "\n")
                os.makedirs(os.path.join(tree, f"ttyUSB{n}"))
                os.symlink(port, os.path.join(tree, f"ttyUSB{n}", "device"))
                os.symlink(stack.enter_context(simulation.serve(options)), os.path.join(dev, f"ttyUSB{n}"))
            real = _diagnosis.device_of_serial
            with mock.patch.object(_diagnosis, "device_of_serial",
                                   lambda library, serial: real(library, serial, places=(tree, dev))):
                yield dev
    finally:
        shutil.rmtree(root)


class SerialTest(unittest.TestCase):
    def test_serial_reaches_that_chips_module_whatever_its_tty(self):
        with chips([("DAQ0077", "ch3=dc:-2.5"), ("DAQ0042", "ch3=dc:1.25")]) as dev:
            for serial, volts in (("DAQ0042", 1.25), ("DAQ0077", -2.5)):
                for process in (False, True):
                    with self.subTest(serial=serial, process=process), \
                            usbdaq.open(serial=serial, process=process) as daq:
                        daq.set_adc_conf(3, True, 1)
                        self.assertAlmostEqual(daq.read_adc(3), volts, places=5)
            self.assertEqual(_diagnosis.device_of_serial(usbdaq._library.load(None).path, "DAQ0042"), (os.path.join(dev, "ttyUSB1"), ""))

    def test_an_unknown_serial_lists_the_ones_attached(self):
        with chips([("DAQ0077", ""), ("DAQ0042", "")]) as dev:
            for serial in ("DAQ9999", "daq0042"):
                with self.subTest(serial=serial), self.assertRaises(usbdaq.OpenError) as caught:
                    usbdaq.open(serial=serial)
                self.assertEqual(caught.exception.cause,
                                 f"no module with serial number {serial}; attached: DAQ0077 "
                                 f"({dev}/ttyUSB0), DAQ0042 ({dev}/ttyUSB1)")
                self.assertEqual(caught.exception.arguments, {"serial": serial})
                self.assertNotIn("\n", str(caught.exception))

    def test_serial_and_device_are_one_or_the_other(self):
        for kwargs in ({"serial": ""}, {"serial": 42}, {"serial": "A", "device": "/dev/ttyUSB0"}):
            with self.subTest(**kwargs), self.assertRaises(TypeError):
                usbdaq.open(**kwargs)


if __name__ == "__main__":
    unittest.main()
