"""The package's own logic, on a fake library: loading, argument checks, the
call lock, exceptions and the bounds on what the library reports."""

import ctypes
import gc
import os
import pickle
import builtins
import inspect
import typing
import tempfile
import threading
import time
import unittest
from unittest import mock

import usbdaq
from usbdaq import _library, errors


class FakeDll:
    """Stands in for the shared library: records calls and answers through
    `behaviour[name](*args)`, returning a status (0 unless told)."""

    def __init__(self, **behaviour):
        self.behaviour = behaviour
        self.calls = []
        self._functions = {}

    def __getattr__(self, name):
        if not name.startswith("DAQ_"):
            raise AttributeError(name)
        if name not in self._functions:
            def function(*args):
                self.calls.append((name, args))
                answer = self.behaviour.get(name)
                return answer(*args) if answer else 0
            self._functions[name] = function
        return self._functions[name]

    def called(self, name):
        return [args for called, args in self.calls if called == name]


def _fake_open(handle_ref):
    ctypes.cast(handle_ref, ctypes.POINTER(ctypes.c_void_p))[0] = 0x1234
    return 0


def _out(pointer, ctype):
    """The ctypes object an output argument points at."""
    return ctypes.cast(pointer, ctypes.POINTER(ctype))


def _reports(count):
    """A multi-record read that reports ids 0..count-1 (the library's status 6
    for a null handle)."""
    def answer(handle, ids, values):
        if not handle:
            return 6
        ids[0] = count
        for i in range(count):
            ids[i + 1] = i
        return 0
    return answer


# The module a fake stands for: 16 digital lines and 4 counters, which a
# Module asks for before it names one of them.
FAKE_MODULE = {"DAQ_ReadDgts": _reports(16), "DAQ_ReadCnters": _reports(4)}


def open_fake(test, **behaviour):
    """A Module on a FakeDll, closed when `test` ends."""
    dll = FakeDll(DAQ_Open=_fake_open, **dict(FAKE_MODULE, **behaviour))
    daq = usbdaq.Module(_library.Library(dll=dll))
    test.addCleanup(daq.close)
    return daq, dll


class ArgumentTest(unittest.TestCase):
    """Python ints beyond the field they go into would be cut to its width
    without a word on the way in; a flag that is not a bool is a slip."""

    NAMES = {"read_adc": "ReadADC", "set_adc_rate": "SetADCRate", "set_adc_mode": "SetADCMode",
             "set_adc_conf": "SetADCConf", "write_dgt_pwm": "WriteDgtPWM", "read_calibrator": "ReadCalibrator",
             "write_dac_wave": "WriteDACWave", "write_dac_volt": "WriteDACVolt", "read_adc_ex": "ReadADCEx",
             "write_dgt_status": "WriteDgtStatus", "set_cnter_conf": "SetCnterConf", "read_dgt": "ReadDgt",
             "read_cnter": "ReadCnter"}

    # (method, arguments, exception or None when it reaches the library)
    CASES = [
        # one-byte fields: channels, lines, counters, selectors, mode, waveform
        ("read_adc", (0,), None),
        ("read_adc", (255,), None),
        ("read_adc", (256,), ValueError),
        ("read_adc", (0x103,), ValueError),  # would go out as channel 3
        ("read_adc", (-1,), ValueError),
        ("read_adc", (1.5,), TypeError),
        ("read_adc", ("3",), TypeError),
        ("read_adc", (True,), TypeError),
        ("read_dgt", (256,), ValueError),
        ("read_cnter", (-1,), ValueError),
        ("set_adc_mode", (255,), None),
        ("set_adc_mode", (256,), ValueError),
        ("read_calibrator", (255, 255), None),
        ("read_calibrator", (256, 0), ValueError),
        ("read_calibrator", (0, 2 ** 31), ValueError),
        ("write_dac_wave", (0, 100, 255), None),
        ("write_dac_wave", (0, 100, 256), ValueError),
        ("write_dac_wave", (0, 100, None), TypeError),
        # 24-bit fields: rate, series settings, PWM and waveform settings
        ("set_adc_rate", (2 ** 24 - 1,), None),
        ("set_adc_rate", (2 ** 24,), ValueError),
        ("set_adc_rate", (-1,), ValueError),
        ("read_adc_ex", (0, True, 2 ** 24 - 1, 0), None),
        ("read_adc_ex", (0, True, 2 ** 24, 0), ValueError),
        ("read_adc_ex", (0, True, 100, 2 ** 24), ValueError),
        ("read_adc_ex", (0, True, -1, 0), ValueError),
        ("write_dgt_pwm", (1, 2 ** 24 - 1, 50), None),
        ("write_dgt_pwm", (1, 2 ** 24, 50), ValueError),
        ("write_dgt_pwm", (1, 1000, 2 ** 31), ValueError),
        ("write_dac_wave", (0, 2 ** 24, 0), ValueError),
        # the gain's 7 bits (bit 7 is the enable flag; 0 divides by zero)
        ("set_adc_conf", (3, True, 127), None),
        ("set_adc_conf", (3, True, 128), ValueError),
        ("set_adc_conf", (3, True, 0), ValueError),
        # a signed 16-bit output code
        ("write_dac_volt", (0, -32768), None),
        ("write_dac_volt", (0, 32767), None),
        ("write_dac_volt", (0, 32768), ValueError),
        ("write_dac_volt", (0, -32769), ValueError),
        # flags: a bool or 0/1
        ("set_adc_conf", (0, "no", 1), TypeError),
        ("set_adc_conf", (0, 2, 1), TypeError),
        ("set_adc_conf", (0, None, 1), TypeError),
        ("write_dgt_status", (4, 5), TypeError),
        ("write_dgt_status", (4, "high"), TypeError),
        ("set_cnter_conf", (1, []), TypeError),
        ("read_adc_ex", (0, 1.0, 10, 10), TypeError),
    ]

    def test_arguments_outside_their_fields_are_refused_before_the_call(self):
        for method, args, error in self.CASES:
            with self.subTest(method=method, args=args):
                daq, dll = open_fake(self)
                name = "DAQ_" + self.NAMES[method]
                if error is None:
                    getattr(daq, method)(*args)
                    self.assertEqual(len(dll.called(name)), 1)
                    self.assertEqual(dll.called(name)[0][1], args[0])
                else:
                    with self.assertRaises(error) as caught:
                        getattr(daq, method)(*args)
                    self.assertEqual(dll.called(name), [])
                    self.assertRegex(str(caught.exception), r"must (lie in|be)")

    def test_flags_reach_the_library_as_zero_or_one(self):
        cases = [(True, 1), (False, 0), (1, 1), (0, 0)]
        if usbdaq.module._numpy is not None:
            cases += [(usbdaq.module._numpy.bool_(True), 1), (usbdaq.module._numpy.bool_(False), 0)]
        for given, sent in cases:
            with self.subTest(given=given):
                daq, dll = open_fake(self)
                daq.set_adc_conf(3, given, 2)
                daq.write_dgt_status(4, given)
                daq.set_cnter_conf(1, given)
                self.assertEqual(dll.called("DAQ_SetADCConf")[0][1:], (3, sent, 2))
                self.assertEqual(dll.called("DAQ_WriteDgtStatus")[0][1:], (4, sent))
                self.assertEqual(dll.called("DAQ_SetCnterConf")[0][1:], (1, sent))


class DuplicateRecordTest(unittest.TestCase):
    """A reply that names an id twice: a dict would keep only the last value."""

    @staticmethod
    def records(pairs):
        def answer(handle, ids, values):
            ids[0] = len(pairs)
            for i, (record_id, value) in enumerate(pairs):
                ids[i + 1] = record_id
                _out(values, ctypes.c_int)[i] = value
            return 0
        return answer

    def test_every_record_is_kept_or_the_duplicate_named(self):
        cases = [
            ("read_dgts", "DAQ_ReadDgts", "line", [(3, 1), (5, 0), (3, 0)]),
            ("read_cnters", "DAQ_ReadCnters", "counter", [(1, 7), (1, 9)]),
        ]
        for method, name, kind, pairs in cases:
            with self.subTest(method=method):
                daq, _ = open_fake(self, **{name: self.records(pairs)})
                self.assertEqual(getattr(daq, method)(pairs=True), pairs)
                with self.assertRaises(usbdaq.DuplicateRecordError) as caught:
                    getattr(daq, method)()
                error = caught.exception
                self.assertIsInstance(error, usbdaq.BadReplyError)
                duplicate = pairs[0][0]
                self.assertEqual((error.kind, error.record_id), (kind, duplicate))
                self.assertEqual(error.values, [v for i, v in pairs if i == duplicate])
                self.assertIn(f"{name} reported {kind} {duplicate} more than once", str(error))
                self.assertIn("pairs=True", str(error))
                self.assertEqual(str(pickle.loads(pickle.dumps(error))), str(error))

    def test_distinct_ids_read_as_a_dict_in_reply_order(self):
        daq, _ = open_fake(self, DAQ_ReadDgts=self.records([(7, 1), (2, 0), (9, 1)]))
        lines = daq.read_dgts()
        self.assertEqual(list(lines.items()), [(7, 1), (2, 0), (9, 1)])


class ReportedCountTest(unittest.TestCase):
    """A count beyond the arrays would mean reading past them: refused."""

    def _records_with(self, count):
        def answer(handle, ids, values):
            ids[0] = count
            return 0
        return answer

    def test_record_counts_at_and_beyond_the_bound(self):
        for count, ok in [(0, True), (usbdaq.DAQ_RECORD_VALUES, True),
                          (usbdaq.DAQ_RECORD_VALUES + 1, False), (-1, False)]:
            with self.subTest(count=count):
                daq, _ = open_fake(self, DAQ_ReadDgts=self._records_with(count))
                if ok:
                    self.assertEqual(len(daq.read_dgts(pairs=True)), count)
                else:
                    with self.assertRaises(usbdaq.InternalError):
                        daq.read_dgts()

    def test_series_count_beyond_the_buffer(self):
        for count, ok in [(usbdaq.DAQ_MAX_SERIES_SAMPLES, True),
                          (usbdaq.DAQ_MAX_SERIES_SAMPLES + 1, False), (-1, False)]:
            def answer(handle, channel, flag, a, b, count_out, volts, count=count):
                _out(count_out, ctypes.c_int)[0] = count
                return 0
            with self.subTest(count=count):
                daq, _ = open_fake(self, DAQ_ReadADCEx=answer)
                if ok:
                    self.assertEqual(len(daq.read_adc_ex(0, 0, 0, 0)), count)
                else:
                    with self.assertRaises(usbdaq.InternalError):
                        daq.read_adc_ex(0, 0, 0, 0)


class SeriesBufferTest(unittest.TestCase):
    def test_series_holds_exactly_the_samples_written(self):
        def answer(handle, channel, flag, a, b, count_out, volts):
            samples = _out(volts, ctypes.c_double)
            for i in range(5):
                samples[i] = i * 0.5
            samples[5] = 99.0  # beyond the count: must not appear
            _out(count_out, ctypes.c_int)[0] = 5
            return 0
        for numpy_module in ([usbdaq.module._numpy, None] if usbdaq.module._numpy
                             else [None]):
            with self.subTest(numpy=numpy_module is not None), \
                    mock.patch.object(usbdaq.module, "_numpy", numpy_module):
                daq, _ = open_fake(self, DAQ_ReadADCEx=answer)
                series = daq.read_adc_ex(1, 0, 10, 20)
                self.assertEqual(list(series), [0.0, 0.5, 1.0, 1.5, 2.0])
                if numpy_module is None:
                    self.assertEqual(series.typecode, "d")
                else:
                    self.assertEqual(series.dtype, numpy_module.float64)

    def test_buffer_reaches_to_the_largest_reply(self):
        def answer(handle, channel, flag, a, b, count_out, volts):
            _out(volts, ctypes.c_double)[usbdaq.DAQ_MAX_SERIES_SAMPLES - 1] = -1.25
            _out(count_out, ctypes.c_int)[0] = usbdaq.DAQ_MAX_SERIES_SAMPLES
            return 0
        daq, _ = open_fake(self, DAQ_ReadADCEx=answer)
        self.assertEqual(daq.read_adc_ex(0, 1, 0, 0)[-1], -1.25)


class LockTest(unittest.TestCase):
    def test_calls_from_threads_never_overlap(self):
        active, most = [0], [0]
        guard = threading.Lock()

        def slow_read(handle, line, state):
            with guard:
                active[0] += 1
                most[0] = max(most[0], active[0])
            time.sleep(0.002)  # real time, so that unserialized calls would overlap
            _out(state, ctypes.c_int)[0] = line % 2
            with guard:
                active[0] -= 1
            return 0

        daq, dll = open_fake(self, DAQ_ReadDgt=slow_read)
        results, errors = {}, []

        def worker(line):
            try:
                results[line] = [daq.read_dgt(line) for _ in range(5)]
            except Exception as error:  # reported below, not lost in the thread
                errors.append(error)

        threads = [threading.Thread(target=worker, args=(line,)) for line in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(most[0], 1)
        self.assertEqual(results, {line: [line % 2] * 5 for line in range(8)})
        self.assertEqual(len(dll.called("DAQ_ReadDgt")), 40)

    def test_close_waits_for_a_running_call(self):
        entered, release = threading.Event(), threading.Event()

        def blocking_read(handle, line, state):
            entered.set()
            release.wait(5)
            return 0

        daq, dll = open_fake(self, DAQ_ReadDgt=blocking_read)
        reader = threading.Thread(target=daq.read_dgt, args=(1,))
        reader.start()
        entered.wait(5)
        closer = threading.Thread(target=daq.close)
        closer.start()
        closer.join(0.05)
        self.assertTrue(closer.is_alive())  # held by the lock
        self.assertEqual(dll.called("DAQ_Close"), [])
        release.set()
        reader.join(5)
        closer.join(5)
        self.assertEqual(len(dll.called("DAQ_Close")), 1)


class ClosedModuleTest(unittest.TestCase):
    def test_closed_module_passes_a_null_handle_and_closes_once(self):
        daq, dll = open_fake(self, DAQ_ReadDgt=lambda handle, line, state: 0 if handle else 6)
        with daq:
            self.assertTrue(daq.is_open)
        self.assertFalse(daq.is_open)
        daq.close()
        self.assertEqual(len(dll.called("DAQ_Close")), 1)
        with self.assertRaises(usbdaq.NullHandleError):
            daq.read_dgt(1)
        self.assertIsNone(dll.called("DAQ_ReadDgt")[0][0])

    def test_calibrator_on_a_closed_module_never_reaches_the_library(self):
        daq, dll = open_fake(self)
        daq.close()
        with self.assertRaises(usbdaq.NullHandleError) as caught:
            daq.read_calibrator(2, 7)
        self.assertEqual(dll.called("DAQ_ReadCalibrator"), [])
        self.assertIn("selector_a=2", str(caught.exception))

    def test_a_dropped_open_module_is_closed_with_a_warning(self):
        dll = FakeDll(DAQ_Open=_fake_open)
        daq = usbdaq.Module(_library.Library(dll=dll))
        with self.assertWarns(ResourceWarning):
            del daq
            gc.collect()
        self.assertEqual(len(dll.called("DAQ_Close")), 1)

    def test_a_failed_close_still_forgets_the_handle(self):
        daq, dll = open_fake(self, DAQ_Close=lambda handle: 105)
        with self.assertRaises(usbdaq.InternalError):
            daq.close()
        self.assertFalse(daq.is_open)
        daq.close()
        self.assertEqual(len(dll.called("DAQ_Close")), 1)


class ErrorTest(unittest.TestCase):
    def test_message_says_what_failed_and_what_to_do(self):
        daq, _ = open_fake(self, DAQ_ReadADC=lambda handle, channel, volts: 8)
        with self.assertRaises(usbdaq.NotConfiguredError) as caught:
            daq.read_adc(3)
        error = caught.exception
        self.assertEqual((error.status, error.name, error.function, error.arguments),
                         (8, "DAQ_ErrNotConfigured", "DAQ_ReadADC", {"channel": 3}))
        message = str(error)
        for part in ("DAQ_ReadADC(channel=3)", "DAQ_ErrNotConfigured (8)", "set_adc_conf"):
            self.assertIn(part, message)

    def test_every_status_maps_to_its_class_and_survives_pickling(self):
        for cls in usbdaq.STATUS_ERRORS:
            with self.subTest(cls=cls.__name__):
                error = errors.error_for(cls.status, "DAQ_ReadDgt", {"line": 2})
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, usbdaq.DaqError)
                copy = pickle.loads(pickle.dumps(error))
                self.assertIs(type(copy), cls)
                self.assertEqual(str(copy), str(error))

    def test_unknown_status_is_the_base_class_with_its_value(self):
        error = errors.error_for(3, "DAQ_ReadDgt")
        self.assertIs(type(error), usbdaq.DaqError)
        self.assertEqual(error.status, 3)
        self.assertIn("(3)", str(error))

    def test_timeout_is_also_the_builtin_timeout(self):
        daq, _ = open_fake(self, DAQ_ReadCnter=lambda handle, counter, value: 5)
        with self.assertRaises(builtins.TimeoutError) as caught:
            daq.read_cnter(1)
        self.assertIsInstance(caught.exception, usbdaq.TimeoutError)
        self.assertIsNone(caught.exception.errno)


class LoadingTest(unittest.TestCase):
    def test_search_order(self):
        with tempfile.TemporaryDirectory() as folder:
            beside = os.path.join(folder, _library._file_names()[0])
            open(beside, "w").close()
            fake_file = os.path.join(folder, "_library.py")
            with mock.patch.object(_library, "__file__", fake_file), \
                    mock.patch.dict(os.environ, {"USBDAQ_LIBRARY": "/x/named.so"}):
                self.assertEqual(_library.candidates("/y/given.so"), ["/y/given.so"])
                self.assertEqual(_library.candidates(), ["/x/named.so"])
                del os.environ["USBDAQ_LIBRARY"]
                self.assertEqual(_library.candidates()[0], beside)

    def test_a_missing_library_says_where_it_looked_and_what_to_do(self):
        with mock.patch.dict(os.environ, {"USBDAQ_LIBRARY": "/nowhere/libusbdaq.so"}):
            with self.assertRaises(usbdaq.LibraryNotFoundError) as caught:
                usbdaq.open()
        self.assertIn("/nowhere/libusbdaq.so", str(caught.exception))
        self.assertIn("USBDAQ_LIBRARY", str(caught.exception))

    def test_a_library_without_the_function_is_named_in_the_error(self):
        library = _library.Library(dll=FakeDll())
        library._dll = ctypes.CDLL(None)  # this process: has no DAQ_ functions
        with self.assertRaises(usbdaq.LibraryNotFoundError) as caught:
            library.function("DAQ_Open")
        self.assertIn("DAQ_Open", str(caught.exception))


if __name__ == "__main__":
    unittest.main()


class InterfaceTest(unittest.TestCase):
    """What help(), a type checker and keyword calls see of the package."""

    @staticmethod
    def public_functions():
        yield "open", usbdaq.open
        yield "simulated", usbdaq.simulated.__wrapped__
        for name in dir(usbdaq.Module):
            if not name.startswith("_") and callable(getattr(usbdaq.Module, name)):
                yield f"Module.{name}", getattr(usbdaq.Module, name)
        yield "Module", usbdaq.Module.__init__

    def test_every_public_function_is_annotated(self):
        for name, function in self.public_functions():
            with self.subTest(function=name):
                hints = typing.get_type_hints(function)
                parameters = [p for p in inspect.signature(function).parameters.values()
                              if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
                self.assertEqual(sorted(p.name for p in parameters if p.name not in hints), [])
                self.assertIn("return", hints)

    def test_arguments_by_keyword(self):
        daq, dll = open_fake(self)
        daq.read_adc_ex(channel=3, flag=True, setting_a=500, setting_b=100, timeout=5)
        daq.write_dgt_pwm(line=2, pwm_setting=1000, duty=25)
        daq.set_adc_conf(channel=1, enable=False, gain=4)
        self.assertEqual(dll.called("DAQ_ReadADCEx")[0][1:5], (3, 1, 500, 100))
        self.assertEqual(dll.called("DAQ_WriteDgtPWM")[0][1:], (2, 1000, 25))
        self.assertEqual(dll.called("DAQ_SetADCConf")[0][1:], (1, 0, 4))

    def test_help_names_the_units(self):
        cases = [
            ("read_adc", ["volts", "seconds"]),
            ("read_adc_ex", ["volts", "24-bit", "microseconds", "seconds"]),
            ("read_adcs", ["volts"]),
            ("read_all", ["volts", "counts"]),
            ("read_cnter", ["counts", "seconds"]),
            ("set_adc_conf", ["+-10 V / gain"]),
            ("write_dgt_pwm", ["percent", "microseconds"]),
            ("write_dac_volt", ["volts"]),
            ("write_dac_wave", ["millihertz"]),
        ]
        for method, units in cases:
            with self.subTest(method=method):
                text = inspect.getdoc(getattr(usbdaq.Module, method))
                for unit in units:
                    self.assertIn(unit, text)
