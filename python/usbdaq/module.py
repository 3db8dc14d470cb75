"""The open module: one method per DAQ_ function, returning values."""

import array
import ctypes
import mmap
import os
import warnings
from typing import Dict, List, NamedTuple, Tuple, Union

from . import _library
from .constants import (DAQ_MAX_SERIES_SAMPLES, DAQ_RECORD_IDS, DAQ_RECORD_VALUES,
                        DAQ_SNAPSHOT_IDS, DAQ_SNAPSHOT_VALUES, MAX_BYTE, MAX_GAIN, MAX_SETTING)
from .errors import BadReplyError, InternalError, NullHandleError

try:
    import numpy as _numpy
except ImportError:  # array.array serves instead
    _numpy = None

def _in_range(value, name, low, high, what=None):
    """`value` unchanged if it fits the field it goes into; Python ints beyond
    it would otherwise be cut to the field's width on the way in."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must lie in {low}..{high}{what or ''}, got {value}")
    return value


# The wire fields the arguments go into.
def _byte(value, name):
    return _in_range(value, name, 0, MAX_BYTE, " (one byte on the wire)")


def _u24(value, name):
    return _in_range(value, name, 0, MAX_SETTING, " (24 bits on the wire)")


def _int(value, name):
    return _in_range(value, name, -(2 ** 31), 2 ** 31 - 1)


def _flag(value, name):
    """A flag is a bool, or the int 0 or 1: anything else is more likely a
    mistake ("no" is true) than a choice."""
    if isinstance(value, bool):
        return int(value)
    if _numpy is not None and isinstance(value, _numpy.bool_):
        return int(bool(value))
    if isinstance(value, int) and value in (0, 1):
        return value
    raise TypeError(f"{name} must be a bool (or 0 or 1), not {value!r}")


def _checked_count(count, bound, function, arguments=None):
    # The library never reports more than fit; a count beyond the arrays would
    # mean a mismatched build, and reading past them must not happen.
    if not 0 <= count <= bound:
        raise InternalError(function, dict(arguments or {}, count=count))
    return count


class DuplicateRecordError(BadReplyError):
    """The module reported one id twice in a multi-record read, so a dict of
    id to value would lose one. Both values are in `values`; pass pairs=True
    to get every record in reply order."""

    def __init__(self, function, kind, record_id, values):
        self.kind, self.record_id, self.values = kind, record_id, list(values)
        super().__init__(function, {})

    def _message(self):
        shown = ", ".join(repr(v) for v in self.values)
        return (f"{self.function} reported {self.kind} {self.record_id} more than once ({shown}): "
                f"a dict would keep only one. Call it with pairs=True for every record in reply order")

    def __reduce__(self):
        return (DuplicateRecordError, (self.function, self.kind, self.record_id, self.values))


def _pairs(ids, values, bound, function):
    """The (id, value) records of a count-prefixed pair of arrays, in reply order."""
    count = _checked_count(ids[0], bound, function)
    return [(ids[i + 1], values[i]) for i in range(count)]


def _records(pairs, function, kind):
    """The records as a dict of id to value; an id reported twice is an error."""
    out = {}
    for record_id, value in pairs:
        if record_id in out:
            raise DuplicateRecordError(function, kind, record_id,
                                       [v for i, v in pairs if i == record_id])
        out[record_id] = value
    return out


class UsedAfterForkError(RuntimeError):
    """A Module opened by one process was used in a child made by os.fork().
    Parent and child would share the tty and take each other's replies."""


class Snapshot(NamedTuple):
    """Every input the module reported in one read_all: dicts of id to value,
    or lists of (id, value) in reply order with pairs=True."""

    adc: Union[Dict[int, float], List[Tuple[int, float]]]   # analog channel -> volts
    dgt: Union[Dict[int, int], List[Tuple[int, int]]]       # digital line -> 0 or 1
    cnter: Union[Dict[int, int], List[Tuple[int, int]]]     # counter -> value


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
        self._pid = os.getpid()

    def __enter__(self):
        return self

    def __del__(self):
        # Dropped while open: closed as a file would be, so that the next
        # open finds the module free, with the warning files give.
        if getattr(self, "_handle", None) is not None:
            if self._forked():  # the parent's handle: not this process's to close
                self._handle = None
                return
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

    def _forked(self):
        return getattr(self, "_pid", os.getpid()) != os.getpid()

    def close(self):
        """Closes the module (DAQ_Close). Closing a closed module does nothing.
        In a child after os.fork() it only forgets the parent's handle."""
        with _library.CALL_LOCK:
            if self._handle is None:
                return
            if self._forked():
                self._handle = None
                return
            try:
                self._library.call("DAQ_Close", {}, self._handle)
            finally:
                self._handle = None

    def _call(self, name, arguments, *c_args, tests_handle=True):
        if self._handle is not None and self._forked():
            raise UsedAfterForkError(
                f"{name}: this Module was opened by process {self._pid}, and process {os.getpid()} is a "
                "child made by os.fork(); the two would share the tty and take each other's replies. "
                "Open the module in one process only (close it before forking, then open it in the "
                "child), or start workers with multiprocessing's 'spawn' method")
        with _library.CALL_LOCK:
            # A closed module passes a null handle, which the library refuses;
            # where the library would hand it to the driver untested, refuse here.
            if self._handle is None and not tests_handle:
                raise NullHandleError(name, arguments)
            self._library.call(name, arguments, self._handle, *c_args)

    def _read_records(self, name, value_type, kind, pairs):
        """A multi-record read into count-prefixed arrays: {id: value}, or
        [(id, value), ...] in reply order with pairs."""
        ids = (ctypes.c_int * DAQ_RECORD_IDS)()
        values = (value_type * DAQ_RECORD_VALUES)()
        self._call(name, {}, ids, values)
        records = _pairs(ids, values, DAQ_RECORD_VALUES, name)
        return records if pairs else _records(records, name, kind)

    # Analog input configuration

    def set_adc_mode(self, mode):
        """Sets the acquisition mode (0..255); every analog channel must then be configured again."""
        self._call("DAQ_SetADCMode", {"mode": mode}, _byte(mode, "mode"))

    def set_adc_conf(self, channel, enable, gain):
        """Enables (True) or disables analog `channel` (0..255) with `gain`
        (1..127; the input range is +-10 V / gain)."""
        args = {"channel": channel, "enable": enable, "gain": gain}
        # Bit 7 of the configuration byte is the enable flag, and gain 0
        # would make every reading infinite.
        self._call("DAQ_SetADCConf", args, _byte(channel, "channel"), _flag(enable, "enable"),
                   _in_range(gain, "gain", 1, MAX_GAIN, " (7 bits on the wire; 0 would divide by zero)"))

    def set_adc_rate(self, rate):
        """Sets the sample rate (0..16777215; the module gives the value its meaning)."""
        self._call("DAQ_SetADCRate", {"rate": rate}, _u24(rate, "rate"))

    # Analog input reads

    def read_adc(self, channel):
        """One sample of a configured, enabled channel, in volts."""
        volts = ctypes.c_double()
        self._call("DAQ_ReadADC", {"channel": channel}, _byte(channel, "channel"),
                   ctypes.byref(volts))
        return volts.value

    def read_adc_ex(self, channel, flag, setting_a, setting_b):
        """A series of samples of a configured, enabled channel, in volts: a
        NumPy float64 array when NumPy is installed, else an array.array('d').
        The module gives the settings their meaning (24 bits each); the virtual
        module takes setting_a as the number of samples and, with flag True,
        setting_b as the period in microseconds. Waits for the module without
        a time limit."""
        args = {"channel": channel, "flag": flag, "setting_a": setting_a,
                "setting_b": setting_b}
        c_args = (_byte(channel, "channel"), _flag(flag, "flag"),
                  _u24(setting_a, "setting_a"), _u24(setting_b, "setting_b"))
        # The module decides how many samples it sends, so the buffer holds the
        # most one reply can carry. Memory that large is mapped afresh and
        # zero-filled on first touch, so only the pages the library writes
        # cost anything.
        count = ctypes.c_int()
        if _numpy is not None:
            # Shrunk to the samples afterwards: the allocator gives back the
            # mapping's tail in place, without copying the samples.
            series = _numpy.empty(DAQ_MAX_SERIES_SAMPLES, dtype=_numpy.float64)
            self._call("DAQ_ReadADCEx", args, *c_args, ctypes.byref(count),
                       series.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
            n = _checked_count(count.value, DAQ_MAX_SERIES_SAMPLES, "DAQ_ReadADCEx", args)
            series.resize(n, refcheck=False)  # nothing else refers to it
            return series
        width = ctypes.sizeof(ctypes.c_double)
        memory = mmap.mmap(-1, DAQ_MAX_SERIES_SAMPLES * width)
        buffer = (ctypes.c_double * DAQ_MAX_SERIES_SAMPLES).from_buffer(memory)
        self._call("DAQ_ReadADCEx", args, *c_args, ctypes.byref(count), buffer)
        n = _checked_count(count.value, DAQ_MAX_SERIES_SAMPLES, "DAQ_ReadADCEx", args)
        series = array.array("d")
        series.frombytes(memoryview(memory)[:n * width])
        return series

    def read_adcs(self, pairs=False):
        """Every analog channel the module reports: {channel: volts}, or
        [(channel, volts), ...] in reply order with pairs=True."""
        return self._read_records("DAQ_ReadADCs", ctypes.c_double, "channel", pairs)

    # Digital lines and counters

    def read_dgt(self, line):
        """The state of digital `line`: 0 or 1."""
        state = ctypes.c_int()
        self._call("DAQ_ReadDgt", {"line": line}, _byte(line, "line"), ctypes.byref(state))
        return state.value

    def read_dgts(self, pairs=False):
        """Every digital line the module reports: {line: 0 or 1}, or
        [(line, state), ...] in reply order with pairs=True."""
        return self._read_records("DAQ_ReadDgts", ctypes.c_int, "line", pairs)

    def write_dgt_status(self, line, state):
        """Drives digital output `line` high (state True) or low (False)."""
        self._call("DAQ_WriteDgtStatus", {"line": line, "state": state},
                   _byte(line, "line"), _flag(state, "state"))

    def write_dgt_pwm(self, line, pwm_setting, duty):
        """Drives digital output `line` with PWM; `pwm_setting` is 24 bits (the
        virtual module takes it as the period in microseconds), `duty` 1 to 99 (percent)."""
        args = {"line": line, "pwm_setting": pwm_setting, "duty": duty}
        self._call("DAQ_WriteDgtPWM", args, _byte(line, "line"),
                   _u24(pwm_setting, "pwm_setting"), _int(duty, "duty"))

    def set_cnter_conf(self, counter, flag):
        """Configures `counter`: flag True resets and starts it, False stops it."""
        self._call("DAQ_SetCnterConf", {"counter": counter, "flag": flag},
                   _byte(counter, "counter"), _flag(flag, "flag"))

    def read_cnter(self, counter):
        """The 32-bit value of `counter`, as a signed int."""
        value = ctypes.c_int()
        self._call("DAQ_ReadCnter", {"counter": counter}, _byte(counter, "counter"),
                   ctypes.byref(value))
        return value.value

    def read_cnters(self, pairs=False):
        """Every counter the module reports: {counter: value}, or
        [(counter, value), ...] in reply order with pairs=True."""
        return self._read_records("DAQ_ReadCnters", ctypes.c_int, "counter", pairs)

    # Snapshot of every input

    def read_all(self, pairs=False):
        """Every analog channel, digital line and counter in one request, as a
        Snapshot of dicts (lists of (id, value) in reply order with pairs=True)."""
        adc_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        adc_volts = (ctypes.c_double * DAQ_SNAPSHOT_VALUES)()
        dgt_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        dgt_states = (ctypes.c_int * DAQ_SNAPSHOT_VALUES)()
        cnter_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        cnter_values = (ctypes.c_int * DAQ_SNAPSHOT_VALUES)()
        self._call("DAQ_ReadAll", {}, adc_ids, adc_volts, dgt_ids, dgt_states,
                   cnter_ids, cnter_values)
        bound = DAQ_SNAPSHOT_VALUES
        found = [(_pairs(adc_ids, adc_volts, bound, "DAQ_ReadAll"), "channel"),
                 (_pairs(dgt_ids, dgt_states, bound, "DAQ_ReadAll"), "line"),
                 (_pairs(cnter_ids, cnter_values, bound, "DAQ_ReadAll"), "counter")]
        if pairs:
            return Snapshot(*(records for records, _ in found))
        return Snapshot(*(_records(records, "DAQ_ReadAll", kind) for records, kind in found))

    # Analog outputs and calibration

    def write_dac_volt(self, channel, level):
        """Drives analog output `channel` to `level`, a signed 16-bit output
        code (-32768..32767; volts = level * 10 / 32768, so 16384 is +5 V)."""
        self._call("DAQ_WriteDACVolt", {"channel": channel, "level": level},
                   _byte(channel, "channel"),
                   _in_range(level, "level", -(2 ** 15), 2 ** 15 - 1, " (16 bits on the wire)"))

    def write_dac_wave(self, channel, wave_setting, waveform):
        """Drives analog output `channel` with waveform number `waveform`
        (0..255; 0 sine, 1 square, 2 triangle, 3 sawtooth); `wave_setting` is
        24 bits (the virtual module takes it as the frequency in millihertz)."""
        args = {"channel": channel, "wave_setting": wave_setting, "waveform": waveform}
        self._call("DAQ_WriteDACWave", args, _byte(channel, "channel"),
                   _u24(wave_setting, "wave_setting"), _byte(waveform, "waveform"))

    def read_calibrator(self, selector_a, selector_b):
        """The calibration pair selected by the two selectors: (first, second)."""
        args = {"selector_a": selector_a, "selector_b": selector_b}
        first, second = ctypes.c_double(), ctypes.c_double()
        self._call("DAQ_ReadCalibrator", args, _byte(selector_a, "selector_a"),
                   _byte(selector_b, "selector_b"), ctypes.byref(first),
                   ctypes.byref(second), tests_handle=False)
        return first.value, second.value


def _after_fork_in_child():
    # A thread of the parent may have held the call lock at the fork; no such
    # thread exists in the child, so the lock starts free there.
    _library.CALL_LOCK = type(_library.CALL_LOCK)()


os.register_at_fork(after_in_child=_after_fork_in_child)


def open(library=None):  # noqa: A001 - usbdaq.open() reads naturally
    """Opens the first module and returns it as a Module (a context manager)."""
    return Module(library)
