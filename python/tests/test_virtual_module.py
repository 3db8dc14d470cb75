"""Every Module method against a virtual module of the test's own
(usbdaq.simulated: usbdaq-sim on a pseudo-terminal, through the library's
serial backend), and the exception for each status a user can meet.

The virtual module's signals and behaviour are those its README lists: channel
0 sees 1.0 V, channel 1 -2.5 V, channel 5 9.5 V, channels 8..15 0.125 V steps,
channels 6 and 7 the analog outputs looped back, counter k counts rising edges
of line k. It runs in real time, so a case that meets a time limit waits it out.
"""

import array
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor
from unittest import mock

import usbdaq
from usbdaq import _library, simulation
from usbdaq import module as module_py

LSB = 10.0 / 8388607  # one step of a 24-bit sample at gain 1
PACKAGE_PARENT = os.path.join(os.path.dirname(__file__), "..")


def virtual_module(options=""):
    """An open Module on a fresh virtual module with these options."""
    return usbdaq.simulated(options)


def child_settings(**extra):
    """Settings for a child Python that finds the package and usbdaq-sim as this
    process does, wherever its copy of the package lies."""
    settings = dict(os.environ, USBDAQ_SIM_PROGRAM=simulation.find_program(),
                    PYTHONPATH=PACKAGE_PARENT)
    settings.update(extra)
    return settings


def in_child(work):
    """Runs work() in a child made by os.fork(); returns what it said (a
    short text on a pipe) and its exit status."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never back into the test runner
        try:
            said = work()
            code = 0
        except BaseException as error:  # reported to the parent
            said, code = f"{type(error).__name__}: {error}", 1
        os.write(write_end, said.encode()[:4000])
        os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        said = f.read().decode()
    _, status = os.waitpid(pid, 0)
    return said, os.waitstatus_to_exitcode(status)


class ForkTest(unittest.TestCase):
    def test_a_child_cannot_use_the_parents_module_and_the_parent_keeps_it(self):
        with virtual_module() as daq:
            daq.set_adc_conf(0, True, 1)
            self.assertAlmostEqual(daq.read_adc(0), 1.0, delta=LSB)

            def child():
                outcomes = []
                for call in (lambda: daq.read_adc(0), lambda: daq.read_dgts(), lambda: daq.set_adc_conf(0, True, 1)):
                    try:
                        call()
                        outcomes.append("answered")
                    except usbdaq.UsedAfterForkError as error:
                        outcomes.append("refused" if str(os.getppid()) in str(error) else str(error))
                daq.close()  # forgets the parent's handle; closes nothing
                return " ".join(outcomes) + (" closed" if not daq.is_open else " open")

            said, code = in_child(child)
            self.assertEqual((said, code), ("refused refused refused closed", 0))
            # The child's close sent nothing: the parent's module still answers.
            self.assertAlmostEqual(daq.read_adc(0), 1.0, delta=LSB)
            self.assertEqual(len(daq.read_dgts()), 16)

    def test_a_child_may_open_its_own_module(self):
        with simulation.serve() as tty, mock.patch.dict(os.environ, {"USBDAQ_DEVICE": tty}):
            def child():
                with usbdaq.open() as own:
                    own.set_adc_conf(1, True, 1)
                    return f"{own.read_adc(1):.4f}"
            self.assertEqual(in_child(child), ("-2.5000", 0))


class AnalogInputTest(unittest.TestCase):
    def test_single_reads_scale_with_the_gain(self):
        cases = [
            # channel, gain, volts the module sees after the gain and its clipping
            (0, 1, 1.0),
            (1, 1, -2.5),
            (1, 2, -2.5),
            (5, 1, 9.5),
            (5, 2, 10.0 / 2),   # 19 V after the gain: clipped to full scale
            (8, 1, 0.125),
            (15, 4, 1.0),
        ]
        with virtual_module() as daq:
            for channel, gain, volts in cases:
                with self.subTest(channel=channel, gain=gain):
                    daq.set_adc_conf(channel, True, gain)
                    self.assertAlmostEqual(daq.read_adc(channel), volts, delta=LSB / gain)

    def test_read_adcs_gives_every_enabled_channel(self):
        with virtual_module() as daq:
            for channel in (0, 1, 9):
                daq.set_adc_conf(channel, True, 1)
            daq.set_adc_conf(8, False, 1)  # configured but off: not reported
            volts = daq.read_adcs()
        self.assertEqual(list(volts), [0, 1, 9])
        for channel, expected in [(0, 1.0), (1, -2.5), (9, 0.25)]:
            self.assertAlmostEqual(volts[channel], expected, delta=LSB)

    def test_series_with_a_sample_period(self):
        with virtual_module() as daq:
            daq.set_adc_conf(3, True, 1)  # sine 50 Hz, 2 V
            series = daq.read_adc_ex(3, True, 400, 500)  # 400 samples 0.5 ms apart
        self.assertEqual(len(series), 400)
        self.assertAlmostEqual(max(series), 2.0, delta=0.01)
        self.assertAlmostEqual(min(series), -2.0, delta=0.01)
        # 50 Hz at 2000 samples/s: the wave repeats every 40 samples.
        for i in range(0, 360, 37):
            self.assertAlmostEqual(series[i], series[i + 40], delta=2 * LSB)

    def test_series_timed_by_the_rate_and_of_zero_samples(self):
        with virtual_module() as daq:
            daq.set_adc_conf(0, True, 1)
            daq.set_adc_rate(250)
            self.assertEqual(len(daq.read_adc_ex(0, False, 25, 0)), 25)
            self.assertEqual(len(daq.read_adc_ex(0, False, 0, 0)), 0)

    @unittest.skipIf(module_py._numpy is None, "NumPy reports its arrays to tracemalloc; array.array's "
                     "old buffer was mapped memory, which it does not see")
    def test_a_series_allocates_what_it_holds(self):
        import tracemalloc
        with virtual_module("sampletime=off") as daq:
            daq.set_adc_conf(0, True, 1)
            daq.read_adc_ex(0, True, 1000, 1)  # the process's one buffer, mapped once
            tracemalloc.start()
            try:
                series = daq.read_adc_ex(0, True, 1000, 1)
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
        self.assertEqual(len(series), 1000)
        # 8000 bytes of samples and the call's own small objects, not the
        # 44.7 MB of the longest reply.
        self.assertLess(peak, 100_000)

    def test_series_type_follows_numpy(self):
        choices = [None] + ([module_py._numpy] if module_py._numpy else [])
        for numpy_module in choices:
            with self.subTest(numpy=numpy_module is not None), \
                    mock.patch.object(module_py, "_numpy", numpy_module), \
                    virtual_module() as daq:
                daq.set_adc_conf(0, True, 1)
                series = daq.read_adc_ex(0, True, 10, 100)
                if numpy_module is None:
                    self.assertIsInstance(series, array.array)
                    self.assertEqual(series.typecode, "d")
                else:
                    self.assertEqual(series.dtype, numpy_module.float64)
                self.assertEqual(len(series), 10)
                for volts in series:
                    self.assertAlmostEqual(volts, 1.0, delta=LSB)

    def test_mode_change_forgets_the_channels(self):
        with virtual_module() as daq:
            daq.set_adc_conf(0, True, 1)
            daq.read_adc(0)
            daq.set_adc_mode(2)
            with self.assertRaises(usbdaq.NotConfiguredError):
                daq.read_adc(0)


class DigitalAndCounterTest(unittest.TestCase):
    def test_driven_lines_read_back(self):
        with virtual_module() as daq:
            for state in (1, 0, 1):
                daq.write_dgt_status(3, state)
                self.assertEqual(daq.read_dgt(3), state)
                self.assertEqual(daq.read_dgts()[3], state)

    def test_read_dgts_reports_the_sixteen_lines(self):
        with virtual_module() as daq:
            lines = daq.read_dgts()
            self.assertEqual(sorted(lines), list(range(16)))
            self.assertTrue(set(lines.values()) <= {0, 1})
            for line in (0, 7, 15):
                self.assertEqual(daq.read_dgt(line), lines[line])

    def test_counter_counts_rising_edges_of_its_line(self):
        with virtual_module() as daq:
            daq.write_dgt_status(2, 0)
            daq.set_cnter_conf(2, True)  # clears and starts
            for _ in range(3):
                daq.write_dgt_status(2, 1)
                daq.write_dgt_status(2, 0)
            self.assertEqual(daq.read_cnter(2), 3)
            daq.set_cnter_conf(2, False)  # stops: the value holds
            daq.write_dgt_status(2, 1)
            self.assertEqual(daq.read_cnter(2), 3)
            self.assertEqual(daq.read_cnters()[2], 3)
            self.assertEqual(sorted(daq.read_cnters()), [0, 1, 2, 3])

    def test_pwm_drives_the_counter(self):
        with virtual_module() as daq:
            daq.set_adc_conf(0, True, 1)
            daq.set_cnter_conf(1, True)
            daq.write_dgt_pwm(1, 1000, 50)  # 1 ms period
            daq.read_adc_ex(0, True, 100, 1000)  # lets 100 ms and a little more pass
            edges = daq.read_cnter(1)
        # One rising edge per period: counting both edges would double it.
        self.assertGreaterEqual(edges, 100)
        self.assertLess(edges, 200)

    def test_pwm_duty_bounds(self):
        with virtual_module() as daq:
            for duty in (1, 99):
                daq.write_dgt_pwm(0, 1000, duty)
            for duty in (0, 100, -1):
                with self.subTest(duty=duty), self.assertRaisesRegex(ValueError, r"duty must lie in 1\.\.99"):
                    daq.write_dgt_pwm(0, 1000, duty)


class ReportedItemTest(unittest.TestCase):
    """A line, counter or channel the module does not report is refused, with
    the range it does report, before the request goes out; the module is
    asked once per Module."""

    CASES = [
        # (options, call on an open module `d`, message)
        ("", "d.read_dgt(99)", "digital line 99 is not on this module, which reports lines 0-15"),
        ("", "d.write_dgt_status(16, True)", "digital line 16 is not on this module, which reports lines 0-15"),
        ("", "d.write_dgt_pwm(20, 1000, 50)", "digital line 20 is not on this module"),
        ("", "d.read_cnter(4)", "counter 4 is not on this module, which reports counters 0-3"),
        ("", "d.set_cnter_conf(9, True)", "counter 9 is not on this module, which reports counters 0-3"),
        ("channels=4", "d.set_adc_conf(0, True, 1); d.set_adc_conf(40, True, 1); d.read_adc(40)",
         "analog channel 40 is not on this module: it is enabled, yet the module reports only analog channels 0"),
        ("channels=4", "d.set_adc_conf(9, True, 1); d.read_adc_ex(9, True, 10, 10)",
         "analog channel 9 is not on this module"),
    ]

    def test_items_the_module_does_not_report_raise_value_error(self):
        for options, calls, message in self.CASES:
            with self.subTest(calls=calls), virtual_module(options) as d:
                with self.assertRaises(ValueError) as caught:
                    exec(calls)
                self.assertIn(message, str(caught.exception))

    def test_the_module_is_asked_once(self):
        with virtual_module("channels=4") as daq:
            calls = []
            real = daq._library.call
            with mock.patch.object(daq._library, "call",
                                   side_effect=lambda name, *rest, **kw: calls.append(name) or real(name, *rest, **kw)):
                for line in (1, 2, 3):
                    daq.read_dgt(line)
                daq.write_dgt_status(4, True)
                daq.set_adc_conf(2, True, 1)
                daq.read_adc(2)
                daq.read_adc(2)
            self.assertEqual(calls, ["DAQ_ReadDgts", "DAQ_ReadDgt", "DAQ_ReadDgt", "DAQ_ReadDgt",
                                     "DAQ_WriteDgtStatus", "DAQ_SetADCConf", "DAQ_ReadADCs",
                                     "DAQ_ReadADC", "DAQ_ReadADC"])


class SnapshotTest(unittest.TestCase):
    def test_read_all_matches_the_single_reads(self):
        with virtual_module() as daq:
            daq.set_adc_conf(0, True, 1)
            daq.set_adc_conf(10, True, 2)
            daq.write_dgt_status(4, 1)
            snapshot = daq.read_all()
            self.assertIsInstance(snapshot, usbdaq.Snapshot)
            self.assertEqual(sorted(snapshot.adc), [0, 10])
            self.assertAlmostEqual(snapshot.adc[0], 1.0, delta=LSB)
            self.assertAlmostEqual(snapshot.adc[10], 0.375, delta=LSB)
            self.assertEqual(sorted(snapshot.dgt), list(range(16)))
            self.assertEqual(snapshot.dgt[4], 1)
            self.assertEqual(sorted(snapshot.cnter), [0, 1, 2, 3])


class ThreadTest(unittest.TestCase):
    def test_threads_share_one_module(self):
        with virtual_module() as daq:
            for channel in range(4):
                daq.set_adc_conf(channel, True, 1)
            expected = {0: 1.0, 1: -2.5}
            failures = []

            def worker(index):
                try:
                    for _ in range(50):
                        channel = index % 2
                        if abs(daq.read_adc(channel) - expected[channel]) > LSB:
                            failures.append(("read_adc", channel))
                        if daq.read_calibrator(index, 1)[0] != 1 + (index - 1) / 4096:
                            failures.append(("read_calibrator", index))
                        daq.write_dgt_status(8 + index, index % 2)
                        if daq.read_dgt(8 + index) != index % 2:
                            failures.append(("read_dgt", index))
                except usbdaq.DaqError as error:
                    failures.append(error)

            threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])


class ExitTest(unittest.TestCase):
    """A script that loaded the library at run time exits cleanly, whatever
    state the library keeps by then."""

    SCRIPT = """
import sys
sys.modules["numpy"] = None  # without NumPy the heap shows a double free at once
import usbdaq
with usbdaq.simulated() as daq:
    for channel in range({channels}):
        daq.set_adc_conf(channel, True, 1)
    daq.read_adcs()
"""

    def test_script_exits_with_status_zero(self):
        for channels in (0, 1, 3):
            with self.subTest(channels=channels):
                env = child_settings()
                done = subprocess.run(
                    [sys.executable, "-c", self.SCRIPT.format(channels=channels)],
                    env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stderr), (0, ""))


class LibrarySearchTest(unittest.TestCase):
    """Without USBDAQ_LIBRARY the library is found next to the package, else on
    the system's library path, as an installed package would find it."""

    SCRIPT = "import usbdaq\nwith usbdaq.simulated() as daq: print(daq._library.path)"

    def _run_from_copy(self, beside, env_extra):
        library = os.environ["USBDAQ_LIBRARY"]
        with tempfile.TemporaryDirectory() as folder:
            shutil.copytree(os.path.join(os.path.dirname(usbdaq.__file__)),
                            os.path.join(folder, "usbdaq"))
            if beside:
                shutil.copy(library, os.path.join(folder, "usbdaq", _library._file_names()[0]))
            env = child_settings(PYTHONPATH=folder, **env_extra)
            del env["USBDAQ_LIBRARY"]
            done = subprocess.run([sys.executable, "-c", self.SCRIPT], env=env, cwd=folder,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            return folder, done.stdout.strip()

    @unittest.skipUnless(os.environ.get("USBDAQ_LIBRARY"), "needs USBDAQ_LIBRARY")
    def test_next_to_the_package(self):
        folder, path = self._run_from_copy(True, {})
        self.assertEqual(path, os.path.join(folder, "usbdaq", _library._file_names()[0]))

    @unittest.skipUnless(os.environ.get("USBDAQ_LIBRARY") and sys.platform.startswith("linux"),
                         "needs USBDAQ_LIBRARY on Linux")
    def test_on_the_library_path(self):
        directory = os.path.dirname(os.path.abspath(os.environ["USBDAQ_LIBRARY"]))
        _, path = self._run_from_copy(False, {"LD_LIBRARY_PATH": directory})
        self.assertIn("libusbdaq.so", path)


class OutputAndCalibrationTest(unittest.TestCase):
    def test_dac_level_loops_back(self):
        with virtual_module() as daq:
            daq.set_adc_conf(6, True, 1)
            daq.set_adc_conf(7, True, 1)
            for level, volts in [(16384, 5.0), (-16384, -5.0), (0, 0.0)]:
                with self.subTest(level=level):
                    daq.write_dac_volt(0, level)
                    daq.write_dac_volt(1, -level)
                    self.assertAlmostEqual(daq.read_adc(6), volts, delta=2 * LSB)
                    self.assertAlmostEqual(daq.read_adc(7), -volts, delta=2 * LSB)

    def test_dac_square_wave_loops_back(self):
        with virtual_module() as daq:
            daq.set_adc_conf(6, True, 1)
            daq.write_dac_wave(0, 10000, 1)  # 10 Hz square, +-5 V
            series = daq.read_adc_ex(6, True, 200, 1000)  # 0.2 s
        for volts in series:
            self.assertAlmostEqual(abs(volts), 5.0, delta=2 * LSB)
        self.assertGreater(sum(1 for v in series if v > 0), 50)
        self.assertGreater(sum(1 for v in series if v < 0), 50)

    def test_calibrator_pairs(self):
        with virtual_module() as daq:
            for a, b in [(2, 7), (7, 2), (0, 0), (255, 1)]:
                with self.subTest(a=a, b=b):
                    first, second = daq.read_calibrator(a, b)
                    self.assertEqual(first, 1 + (a - b) / 4096)
                    self.assertAlmostEqual(second, (a + b - 0.5) * 1e-6, delta=1e-15)


class StatusExceptionTest(unittest.TestCase):
    """The exception a user meets for each status, with the module misbehaving
    as the options say."""

    CASES = [
        # (options, calls on an open module `d`, exception)
        ("fault=silence@ReadADC", "d.set_adc_conf(0, True, 1); d.read_adc(0)", usbdaq.TimeoutError),
        ("fault=late@ReadDgt", "d.read_dgt(1)", usbdaq.TimeoutError),
        ("", "d.read_adc(9)", usbdaq.NotConfiguredError),
        ("", "d.set_adc_conf(9, False, 1); d.read_adc(9)", usbdaq.InvalidError),
        ("fault=wrong-item@ReadCnter", "d.read_cnter(1)", usbdaq.InvalidError),
        ("fault=corrupt@WriteDACVolt", "d.write_dac_volt(0, 5)", usbdaq.InvalidError),
        ("fault=truncate@ReadADC", "d.set_adc_conf(0, True, 1); d.read_adc(0)",
         usbdaq.BadReplyError),
        ("fault=extra-records@ReadDgts", "d.read_dgts()", usbdaq.BadReplyError),
        ("fault=extra-records@ReadAll", "d.read_all()", usbdaq.BadReplyError),
        ("fault=bad-tag@ReadAll", "d.read_all()", usbdaq.BadReplyError),
        ("fault=wrong-item@ReadCalibrator", "d.read_calibrator(1, 2)", usbdaq.BadReplyError),
        ("fault=vanish@ReadADCEx", "d.set_adc_conf(0, True, 1); d.read_adc_ex(0, True, 100, 10)",
         usbdaq.LinkLostError),
    ]

    # Each case in a Python of its own, all at once: the module keeps real
    # time, and the cases that meet a limit wait it out side by side.
    CHILD = """
import json, sys, usbdaq
with usbdaq.simulated(sys.argv[1]) as d:
    try:
        exec(sys.argv[2])
        print(json.dumps(None))
    except usbdaq.DaqError as error:
        print(json.dumps([type(error).__name__, error.status, str(error)]))
"""

    def test_each_status_raises_its_exception(self):
        def run(case):
            options, calls, _ = case
            return subprocess.run([sys.executable, "-c", self.CHILD, options, calls],
                                  env=child_settings(), capture_output=True, text=True,
                                  timeout=60)
        with ThreadPoolExecutor(len(self.CASES)) as pool:
            done = list(pool.map(run, self.CASES))
        for (options, calls, error), child in zip(self.CASES, done):
            with self.subTest(options=options, error=error.__name__):
                self.assertEqual(child.returncode, 0, child.stderr)
                raised = json.loads(child.stdout)
                self.assertIsNotNone(raised, f"{calls} raised nothing")
                self.assertEqual(raised[:2], [error.__name__, error.status])
                self.assertIn(error.name, raised[2])

    def test_write_to_a_vanished_module(self):
        with virtual_module("fault=vanish@ReadADCEx") as daq:
            daq.set_adc_conf(0, True, 1)
            with self.assertRaises(usbdaq.LinkLostError):
                daq.read_adc_ex(0, True, 100, 10)
            with self.assertRaises(usbdaq.WriteError):
                daq.write_dgt_status(0, 1)

    def test_module_that_never_answers_the_handshake(self):
        with self.assertRaises(usbdaq.HandshakeError) as caught:
            with virtual_module("fault=silence@Ping"):
                pass
        self.assertIn("replug", str(caught.exception))

    def test_no_module(self):
        # "sim" is no longer anything but a path that names no tty.
        for device in ("/dev/no-such-module", "sim"):
            with self.subTest(device=device), \
                    mock.patch.dict(os.environ, {"USBDAQ_DEVICE": device, "USBDAQ_SIM_OPTIONS": ""}):
                with self.assertRaises(usbdaq.OpenError) as caught:
                    usbdaq.open()
                self.assertIn(f"no such file: {device} does not exist", str(caught.exception))

    def test_bad_options_are_refused_with_the_simulators_message(self):
        cases = [
            ("channels=nine", "bad virtual module option 'channels=nine'"),
            ("seed=2 fault=melt", "unknown fault 'melt'; faults: silence, delay, "),
            ("clock=virtual", "clock=virtual is for a module in the host's own process"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                with self.assertRaises(ValueError) as caught:
                    with virtual_module(options):
                        pass
                self.assertIn(message, str(caught.exception))

    def test_reopened_module_reports_channels_the_library_forgot(self):
        # One module served for two opens, as a module stays powered.
        with simulation.serve() as tty, mock.patch.dict(os.environ, {"USBDAQ_DEVICE": tty}):
            with usbdaq.open() as daq:
                daq.set_adc_conf(0, True, 1)
                self.assertEqual(list(daq.read_adcs()), [0])
            # The module still has channel 0 enabled; the library starts afresh.
            with usbdaq.open() as daq:
                with self.assertRaises(usbdaq.NotConfiguredError):
                    daq.read_adc(0)
                for call in (daq.read_adcs, daq.read_all):
                    with self.subTest(call=call.__name__), \
                            self.assertRaises(usbdaq.ReplyChannelError):
                        call()
                daq.set_adc_conf(0, True, 1)
                self.assertEqual(list(daq.read_adcs()), [0])

    def test_closed_module(self):
        with virtual_module() as daq:
            pass
        with self.assertRaises(usbdaq.NullHandleError):
            daq.read_dgt(0)
        with self.assertRaises(usbdaq.NullHandleError):
            daq.read_calibrator(0, 0)


class SimulatorSearchTest(unittest.TestCase):
    """usbdaq-sim is found by the setting, beside the library, then on PATH."""

    def test_order_of_the_places_looked_in(self):
        library = "/opt/x/lib/libusbdaq.so"
        beside = ["/opt/x/lib/usbdaq-sim", "/opt/x/lib/sim/usbdaq-sim", "/opt/x/lib/../bin/usbdaq-sim"]
        with tempfile.TemporaryDirectory() as folder:
            on_path = os.path.join(folder, "usbdaq-sim")
            with open(on_path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(on_path, 0o755)
            cases = [
                ({"USBDAQ_SIM_PROGRAM": "/x/usbdaq-sim", "PATH": folder}, ["/x/usbdaq-sim"]),
                ({"USBDAQ_SIM_PROGRAM": "", "PATH": folder}, beside + [on_path]),
                ({"USBDAQ_SIM_PROGRAM": "", "PATH": "/nonexistent"}, beside),
            ]
            for settings, expected in cases:
                with self.subTest(settings=settings), mock.patch.dict(os.environ, settings):
                    self.assertEqual(simulation.program_candidates(library), expected)

    def test_a_missing_program_says_where_it_looked(self):
        with mock.patch.dict(os.environ, {"USBDAQ_SIM_PROGRAM": "/nonexistent/usbdaq-sim"}):
            with self.assertRaises(usbdaq.SimulatorNotFoundError) as caught:
                with virtual_module():
                    pass
        self.assertIn("/nonexistent/usbdaq-sim", str(caught.exception))
        self.assertIn("USBDAQ_SIM_PROGRAM", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
