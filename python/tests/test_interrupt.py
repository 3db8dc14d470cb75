"""Giving up on a call: Ctrl-C during a long or stuck call, and a read's
timeout=. The library cannot cancel a call, so the call goes on on the
package's worker thread, and the module refuses every call, saying why, until
it returns."""

import ctypes
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

import usbdaq

from .test_package import FAKE_MODULE, FakeDll, _fake_open, _out, open_fake
from usbdaq import _library
from .test_virtual_module import child_settings

# A child that opens a virtual module, starts the call and reports, one line
# each, when it called, when KeyboardInterrupt arrived, and what the next call
# raised.
CHILD = """
import signal, sys, time, usbdaq
# As in a terminal: a test runner started in the background may pass Ctrl-C on ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
with usbdaq.simulated(sys.argv[1]) as d:
    d.set_adc_conf(0, True, 1)
    print("calling", flush=True)
    try:
        exec(compile(sys.argv[2], "<call>", "exec"))  # a string would mark the interrupt unhandled at exit
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    try:
        d.read_adc(0)
        print("next call answered", flush=True)
    except usbdaq.AbandonedCallError as error:
        print("next call refused:", error, flush=True)
"""


def lines_of(stream):
    """A queue of the stream's lines, read on a thread of their own, so that
    a child that never says the next one fails the test instead of hanging it."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line)
        lines.put("")
    threading.Thread(target=read, daemon=True).start()
    return lines


class CtrlCTest(unittest.TestCase):
    CASES = [
        # (what the call meets, options, the call)
        ("a series the module never answers", "fault=silence@ReadADCEx", "d.read_adc_ex(0, True, 100, 10)"),
        ("a 30 s series", "", "d.read_adc_ex(0, True, 100000, 300)"),
        ("a read the module never answers", "fault=silence@ReadADC", "d.read_adc(0)"),
    ]

    def test_ctrl_c_raises_keyboard_interrupt_within_half_a_second(self):
        for what, options, call in self.CASES:
            with self.subTest(what):
                child = subprocess.Popen([sys.executable, "-c", CHILD, options, call], env=child_settings(),
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                said = lines_of(child.stdout)
                try:
                    self.assertEqual(said.get(timeout=30).strip(), "calling")
                    time.sleep(0.3)  # well inside the call
                    sent = time.monotonic()
                    child.send_signal(signal.SIGINT)
                    try:
                        line = said.get(timeout=3).split()
                    except queue.Empty:
                        line = ["nothing within 3 s"]
                    self.assertEqual(line[:1], ["interrupted"])
                    self.assertLess(float(line[1]) - sent, 0.5)
                    refused = said.get(timeout=5)
                    self.assertIn("next call refused: DAQ_ReadADC: refused", refused)
                    self.assertIn("interrupted by Ctrl-C", refused)
                    self.assertIn("still running on the worker thread", refused)
                    # Leaving the block closes the module once the call ends
                    # (the served module stops, so the link is lost at once).
                    self.assertEqual(child.wait(30), 0, child.stderr.read())
                finally:
                    if child.poll() is None:
                        child.kill()
                    child.wait()
                    child.stdout.close()
                    child.stderr.close()


class TimeLimitTest(unittest.TestCase):
    def test_timeout_gives_up_and_the_module_is_refused_until_the_call_returns(self):
        entered, release = threading.Event(), threading.Event()

        def stuck_series(handle, channel, flag, a, b, count, volts):
            entered.set()
            release.wait(10)
            _out(count, ctypes.c_int)[0] = 0
            return 0

        daq, dll = open_fake(self, DAQ_ReadADCEx=stuck_series,
                             DAQ_ReadDgt=lambda handle, line, state: 0)
        started = time.monotonic()
        with self.assertRaises(usbdaq.CallTimeoutError) as caught:
            daq.read_adc_ex(2, True, 10, 5, timeout=0.2)
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertTrue(entered.is_set())
        error = caught.exception
        self.assertIsInstance(error, usbdaq.TimeoutError)   # and the built-in one
        self.assertEqual(error.timeout, 0.2)
        self.assertIn("DAQ_ReadADCEx(channel=2, flag=True, setting_a=10, setting_b=5) gave no result "
                      "within timeout=0.2 s", str(error))
        for call in (lambda: daq.read_dgt(1), lambda: usbdaq.Module(daq._library)):
            with self.assertRaises(usbdaq.AbandonedCallError) as refused:
                call()
            self.assertEqual(refused.exception.function, "DAQ_ReadADCEx")
            self.assertIn("its time limit of 0.2 s ran out", str(refused.exception))
        self.assertEqual(dll.called("DAQ_ReadDgt"), [])
        daq.close()  # while the call still runs: closed once it returns
        self.assertFalse(daq.is_open)
        self.assertEqual(dll.called("DAQ_Close"), [])
        release.set()
        deadline = time.monotonic() + 5
        while usbdaq._library.abandoned_call() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(dll.called("DAQ_Close")), 1)
        again, _ = open_fake(self, DAQ_ReadDgt=lambda handle, line, state: 0)
        self.assertEqual(again.read_dgt(1), 0)  # the module works again

    def test_a_call_within_its_timeout_returns_as_usual(self):
        daq, _ = open_fake(self, DAQ_ReadCnter=lambda handle, counter, value: 0)
        self.assertEqual(daq.read_cnter(1, timeout=5), 0)
        for bad, error in [(0, ValueError), (-1, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
                           ("1", TypeError)]:
            with self.subTest(timeout=bad), self.assertRaises(error):
                daq.read_cnter(1, timeout=bad)

    def test_timeout_on_a_silent_virtual_module(self):
        with usbdaq.simulated("fault=silence@ReadADCEx") as daq:
            daq.set_adc_conf(0, True, 1)
            started = time.monotonic()
            with self.assertRaises(usbdaq.CallTimeoutError):
                daq.read_adc_ex(0, True, 10, 10, timeout=0.3)
            self.assertLess(time.monotonic() - started, 0.8)
            with self.assertRaises(usbdaq.AbandonedCallError):
                daq.read_adc(0)
        # The module is served no more: the call ends once the library takes
        # the link as lost (about 6 s here), and the next module opens.
        deadline = time.monotonic() + 20
        while usbdaq._library.abandoned_call() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertIsNone(usbdaq._library.abandoned_call())
        with usbdaq.simulated() as daq:
            daq.set_adc_conf(0, True, 1)
            self.assertEqual(len(daq.read_adc_ex(0, True, 10, 10)), 10)


if __name__ == "__main__":
    unittest.main()


class HandOverTest(unittest.TestCase):
    """Where a main-thread call runs: on the worker, so that Ctrl-C can give
    up on it, unless the module was opened with interruptible=False, which
    saves the hand-over and gives up Ctrl-C during a call."""

    def test_a_main_thread_call_runs_on_the_worker_unless_not_interruptible(self):
        saved = signal.getsignal(signal.SIGINT)
        signal.signal(signal.SIGINT, signal.default_int_handler)  # as in a terminal
        self.addCleanup(signal.signal, signal.SIGINT, saved)
        # (interruptible, timeout, runs on the calling thread)
        cases = [(True, None, False), (False, None, True), (False, 5, False)]
        for interruptible, timeout, on_caller in cases:
            with self.subTest(interruptible=interruptible, timeout=timeout):
                ran_on = []

                def read_cnter(handle, counter, value):
                    ran_on.append(threading.current_thread())
                    return 0

                dll = FakeDll(DAQ_Open=_fake_open, **dict(FAKE_MODULE, DAQ_ReadCnter=read_cnter))
                daq = usbdaq.open(_library.Library(dll=dll), interruptible=interruptible)
                self.addCleanup(daq.close)
                self.assertEqual(daq.read_cnter(1, timeout=timeout), 0)
                self.assertEqual(len(ran_on), 1)
                self.assertEqual(ran_on[0] is threading.current_thread(), on_caller)
