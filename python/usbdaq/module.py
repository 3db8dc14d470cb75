"""The open module: one method per DAQ_ function, returning values."""

import array
import ctypes
import mmap
import warnings
from typing import Dict, NamedTuple

from . import _library
from .constants import (DAQ_MAX_SERIES_SAMPLES, DAQ_RECORD_IDS, DAQ_RECORD_VALUES,
                        DAQ_SNAPSHOT_IDS, DAQ_SNAPSHOT_VALUES)
from .errors import InternalError, NullHandleError

try:
    import numpy as _numpy
except ImportError:  # array.array serves instead
    _numpy = None

def _in_range(value, name, low, high):
    """`value` unchanged if it fits the C parameter; Python ints beyond it
    would otherwise be cut silently on the way in."""
    if not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie in {low}..{high}, got {value}")
    return value


def _int(value, name):
    return _in_range(value, name, -(2 ** 31), 2 ** 31 - 1)


def _uint(value, name):
    return _in_range(value, name, 0, 2 ** 32 - 1)


def _checked_count(count, bound, function, arguments=None):
    # The library never reports more than fit; a count beyond the arrays would
    # mean a mismatched build, and reading past them must not happen.
    if not 0 <= count <= bound:
        raise InternalError(function, dict(arguments or {}, count=count))
    return count


def _records(ids, values, bound, function):
    """The dict of id to value of a count-prefixed pair of arrays, in reply
    order (an id the module repeats keeps its last value)."""
    count = _checked_count(ids[0], bound, function)
    return {ids[i + 1]: values[i] for i in range(count)}


class Snapshot(NamedTuple):
    """Every input the module reported in one read_all: dicts of id to value."""

    adc: Dict[int, float]   # analog channel -> volts
    dgt: Dict[int, int]     # digital line -> 0 or 1
    cnter: Dict[int, int]   # counter -> value


class Module:
    """An open module. Use it as a context manager, which closes it on exit:

        with usbdaq.open() as daq:
            daq.set_adc_conf(3, True, 1)
            print(daq.read_adc(3))

    Calls from several threads are serialized; a call that waits for the
    module holds every other thread's call until it returns.
    """

    def __init__(self, library=None):
        """Opens the first module (DAQ_Open). `library` is a path to the
        shared library or a loaded _library.Library; None searches for it."""
        if isinstance(library, _library.Library):
            self._library = library
        else:
            self._library = _library.load(library)
        handle = ctypes.c_void_p()
        with _library.CALL_LOCK:
            self._library.call("DAQ_Open", {}, ctypes.byref(handle))
        self._handle = handle

    def __enter__(self):
        return self

    def __del__(self):
        # Dropped while open: closed as a file would be, so that the next
        # open finds the module free, with the warning files give.
        if getattr(self, "_handle", None) is not None:
            name = repr(self)
            try:
                self.close()
            except Exception:  # nothing can be reported from here
                pass
            warnings.warn(f"unclosed {name}", ResourceWarning, source=self)

    def __exit__(self, *exc_info):
        self.close()

    def __repr__(self):
        state = "open" if self.is_open else "closed"
        return f"<usbdaq.Module {state} via {self._library.path}>"

    @property
    def is_open(self):
        return self._handle is not None

    def close(self):
        """Closes the module (DAQ_Close). Closing a closed module does nothing."""
        with _library.CALL_LOCK:
            if self._handle is None:
                return
            try:
                self._library.call("DAQ_Close", {}, self._handle)
            finally:
                self._handle = None

    def _call(self, name, arguments, *c_args, tests_handle=True):
        with _library.CALL_LOCK:
            # A closed module passes a null handle, which the library refuses;
            # where the library would hand it to the driver untested, refuse here.
            if self._handle is None and not tests_handle:
                raise NullHandleError(name, arguments)
            self._library.call(name, arguments, self._handle, *c_args)

    def _read_records(self, name, value_type):
        """A multi-record read into count-prefixed arrays, as {id: value}."""
        ids = (ctypes.c_int * DAQ_RECORD_IDS)()
        values = (value_type * DAQ_RECORD_VALUES)()
        self._call(name, {}, ids, values)
        return _records(ids, values, DAQ_RECORD_VALUES, name)

    # Analog input configuration

    def set_adc_mode(self, mode):
        """Sets the acquisition mode; every analog channel must then be configured again."""
        self._call("DAQ_SetADCMode", {"mode": mode}, _int(mode, "mode"))

    def set_adc_conf(self, channel, enable, gain):
        """Enables or disables analog `channel` with `gain` (range +-10 V / gain)."""
        args = {"channel": channel, "enable": enable, "gain": gain}
        self._call("DAQ_SetADCConf", args, _uint(channel, "channel"),
                   1 if enable else 0, _int(gain, "gain"))

    def set_adc_rate(self, rate):
        """Sets the sample rate (the module gives the value its meaning)."""
        self._call("DAQ_SetADCRate", {"rate": rate}, _int(rate, "rate"))

    # Analog input reads

    def read_adc(self, channel):
        """One sample of a configured, enabled channel, in volts."""
        volts = ctypes.c_double()
        self._call("DAQ_ReadADC", {"channel": channel}, _uint(channel, "channel"),
                   ctypes.byref(volts))
        return volts.value

    def read_adc_ex(self, channel, flag, setting_a, setting_b):
        """A series of samples of a configured, enabled channel, in volts: a
        NumPy float64 array when NumPy is installed, else an array.array('d').
        Waits for the module without a time limit."""
        args = {"channel": channel, "flag": flag, "setting_a": setting_a,
                "setting_b": setting_b}
        c_args = (_uint(channel, "channel"), 1 if flag else 0,
                  _int(setting_a, "setting_a"), _int(setting_b, "setting_b"))
        # The module decides how many samples it sends, so the buffer holds the
        # most one reply can carry. Anonymous mapped memory is zero-filled on
        # first touch, so only the pages the library writes cost anything.
        # The mapping is freed with its last reference, when this returns.
        width = ctypes.sizeof(ctypes.c_double)
        memory = mmap.mmap(-1, DAQ_MAX_SERIES_SAMPLES * width)
        buffer = (ctypes.c_double * DAQ_MAX_SERIES_SAMPLES).from_buffer(memory)
        count = ctypes.c_int()
        self._call("DAQ_ReadADCEx", args, *c_args, ctypes.byref(count), buffer)
        n = _checked_count(count.value, DAQ_MAX_SERIES_SAMPLES, "DAQ_ReadADCEx", args)
        if _numpy is not None:
            return _numpy.frombuffer(memory, dtype=_numpy.float64, count=n).copy()
        series = array.array("d")
        series.frombytes(memoryview(memory)[:n * width])
        return series

    def read_adcs(self):
        """Every analog channel the module reports: {channel: volts}."""
        return self._read_records("DAQ_ReadADCs", ctypes.c_double)

    # Digital lines and counters

    def read_dgt(self, line):
        """The state of digital `line`: 0 or 1."""
        state = ctypes.c_int()
        self._call("DAQ_ReadDgt", {"line": line}, _int(line, "line"), ctypes.byref(state))
        return state.value

    def read_dgts(self):
        """Every digital line the module reports: {line: 0 or 1}."""
        return self._read_records("DAQ_ReadDgts", ctypes.c_int)

    def write_dgt_status(self, line, state):
        """Drives digital output `line` high (state true) or low."""
        self._call("DAQ_WriteDgtStatus", {"line": line, "state": state},
                   _int(line, "line"), 1 if state else 0)

    def write_dgt_pwm(self, line, pwm_setting, duty):
        """Drives digital output `line` with PWM; `duty` is 1 to 99 (percent)."""
        args = {"line": line, "pwm_setting": pwm_setting, "duty": duty}
        self._call("DAQ_WriteDgtPWM", args, _int(line, "line"),
                   _int(pwm_setting, "pwm_setting"), _int(duty, "duty"))

    def set_cnter_conf(self, counter, flag):
        """Configures `counter` (flag true or false)."""
        self._call("DAQ_SetCnterConf", {"counter": counter, "flag": flag},
                   _int(counter, "counter"), 1 if flag else 0)

    def read_cnter(self, counter):
        """The 32-bit value of `counter`, as a signed int."""
        value = ctypes.c_int()
        self._call("DAQ_ReadCnter", {"counter": counter}, _int(counter, "counter"),
                   ctypes.byref(value))
        return value.value

    def read_cnters(self):
        """Every counter the module reports: {counter: value}."""
        return self._read_records("DAQ_ReadCnters", ctypes.c_int)

    # Snapshot of every input

    def read_all(self):
        """Every analog channel, digital line and counter in one request."""
        adc_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        adc_volts = (ctypes.c_double * DAQ_SNAPSHOT_VALUES)()
        dgt_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        dgt_states = (ctypes.c_int * DAQ_SNAPSHOT_VALUES)()
        cnter_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        cnter_values = (ctypes.c_int * DAQ_SNAPSHOT_VALUES)()
        self._call("DAQ_ReadAll", {}, adc_ids, adc_volts, dgt_ids, dgt_states,
                   cnter_ids, cnter_values)
        bound = DAQ_SNAPSHOT_VALUES
        return Snapshot(adc=_records(adc_ids, adc_volts, bound, "DAQ_ReadAll"),
                        dgt=_records(dgt_ids, dgt_states, bound, "DAQ_ReadAll"),
                        cnter=_records(cnter_ids, cnter_values, bound, "DAQ_ReadAll"))

    # Analog outputs and calibration

    def write_dac_volt(self, channel, level):
        """Drives analog output `channel` to `level` (a 16-bit output code)."""
        self._call("DAQ_WriteDACVolt", {"channel": channel, "level": level},
                   _int(channel, "channel"), _int(level, "level"))

    def write_dac_wave(self, channel, wave_setting, waveform):
        """Drives analog output `channel` with waveform number `waveform`."""
        args = {"channel": channel, "wave_setting": wave_setting, "waveform": waveform}
        self._call("DAQ_WriteDACWave", args, _int(channel, "channel"),
                   _int(wave_setting, "wave_setting"), _int(waveform, "waveform"))

    def read_calibrator(self, selector_a, selector_b):
        """The calibration pair selected by the two selectors: (first, second)."""
        args = {"selector_a": selector_a, "selector_b": selector_b}
        first, second = ctypes.c_double(), ctypes.c_double()
        self._call("DAQ_ReadCalibrator", args, _int(selector_a, "selector_a"),
                   _int(selector_b, "selector_b"), ctypes.byref(first),
                   ctypes.byref(second), tests_handle=False)
        return first.value, second.value


def open(library=None):  # noqa: A001 - usbdaq.open() reads naturally
    """Opens the first module and returns it as a Module (a context manager)."""
    return Module(library)
