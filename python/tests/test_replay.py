"""usbdaq.replayed(): a session recorded with `usbdaq record` served again in
the module's place. The committed traces of tests/traces (one per fault
class) hold sessions of tests/traces/session.py; the same calls made on the
replay must return what they returned when recorded, to the last bit, and
other calls are stopped at the first request that differs.
"""

import os
import sys
import tempfile
import unittest

import usbdaq
from usbdaq import simulation

TRACES = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "traces")
sys.path.insert(0, TRACES)
import session  # noqa: E402 - the recorded calls, beside the traces


def trace(name):
    return os.path.join(TRACES, name + ".trace")


def tool_or_skip(test):
    try:
        simulation.find_tool()
    except usbdaq.SimulatorNotFoundError as error:
        test.skipTest(str(error))


class Replayed(unittest.TestCase):
    def test_each_fault_class_returns_what_it_returned_when_recorded(self):
        tool_or_skip(self)
        for name in session.FAULTS:
            with self.subTest(name):
                lines = []
                with usbdaq.replayed(trace(name)) as daq:
                    session.run(daq, name, lines.append)
                with open(os.path.join(TRACES, name + ".out")) as f:
                    self.assertEqual(lines, f.read().splitlines())

    def test_a_call_the_recording_does_not_hold_raises_with_the_replays_line(self):
        tool_or_skip(self)
        with self.assertRaises(usbdaq.ReplayDivergedError) as caught:
            with usbdaq.replayed(trace("vanish-mid-series")) as daq:
                daq.set_adc_conf(3, True, 1)  # recorded at gain 2: AA 03 13 03 82
        self.assertRegex(str(caught.exception),
                         r"^replay diverged at request 2 of \d+, .*: the trace has AA 03 13 03 82 \(SetADCConf "
                         r"channel 3 on gain 2\), the program wrote AA 03 13 03 81 \(SetADCConf channel 3 on gain 1\)$")

    def test_leaving_before_the_recording_ends_raises(self):
        tool_or_skip(self)
        with self.assertRaises(usbdaq.ReplayDivergedError) as caught:
            with usbdaq.replayed(trace("vanish-mid-series")):
                pass  # the open's handshake, then the close's: the configuration was recorded between
        self.assertIn("diverged at request 2", str(caught.exception))

    def test_a_malformed_trace_is_a_value_error_naming_its_line(self):
        tool_or_skip(self)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bad.trace")
            with open(path, "w") as f:
                f.write("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n1.0 host AA 1\n")
            with self.assertRaises(ValueError) as caught:
                with usbdaq.replayed(path):
                    pass
        self.assertEqual(str(caught.exception), f"{path}:5: byte 2 must be two hex digits, not '1'")


if __name__ == "__main__":
    unittest.main()
