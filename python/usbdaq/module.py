"""The open module: one method per DAQ_ function, returning values."""

import array
import ctypes
import mmap
import os
import warnings
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple, Union

from . import _diagnosis, _library
from .constants import (DAQ_MAX_SERIES_SAMPLES, DAQ_RECORD_IDS, DAQ_RECORD_VALUES,
                        DAQ_SNAPSHOT_IDS, DAQ_SNAPSHOT_VALUES, MAX_BYTE, MAX_GAIN, MAX_SETTING)
from .errors import BadReplyError, InternalError, NullHandleError, OpenError, ReplyChannelError
from .record import Block, Capture, Event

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


def _ranges(ids: Iterable[int]) -> str:
    """0, 3-5, 9: ids in words, as the tool gives them."""
    ordered, out = sorted(set(ids)), []
    i = 0
    while i < len(ordered):
        j = i
        while j + 1 < len(ordered) and ordered[j + 1] == ordered[j] + 1:
            j += 1
        out.append(str(ordered[i]) if i == j else f"{ordered[i]}-{ordered[j]}")
        i = j + 1
    return ", ".join(out) or "none"


def _not_on_module(kind: str, kinds: str, item: int, reported: Set[int]) -> ValueError:
    return ValueError(f"{kind} {item} is not on this module, which reports "
                      f"{kinds + ' ' + _ranges(reported) if reported else 'none'}")


# Where a series lands. The module decides how many samples it sends, so the
# library needs room for the most one reply carries (44.7 MB); the process has
# one such buffer, as it makes one call at a time, and each series is copied
# out of it at its own length. Mapped memory costs only the pages the library
# writes, and a long series gives its pages back afterwards.
_series_buffer: Optional[Tuple[mmap.mmap, Any]] = None
_RELEASE_BYTES = 1 << 20


def _series_scratch() -> Tuple[mmap.mmap, Any]:
    global _series_buffer
    if _series_buffer is None:
        size = DAQ_MAX_SERIES_SAMPLES * ctypes.sizeof(ctypes.c_double)
        # Private: a child made by fork() gets its own copy, not the parent's pages.
        flags = {"flags": mmap.MAP_PRIVATE} if hasattr(mmap, "MAP_PRIVATE") else {}
        memory = mmap.mmap(-1, size, **flags)
        _series_buffer = memory, (ctypes.c_double * DAQ_MAX_SERIES_SAMPLES).from_buffer(memory)
    return _series_buffer


def _release_pages(memory: mmap.mmap, used: int) -> None:
    if used >= _RELEASE_BYTES and hasattr(memory, "madvise") and hasattr(mmap, "MADV_DONTNEED"):
        memory.madvise(mmap.MADV_DONTNEED, 0, min(len(memory), -(-used // mmap.PAGESIZE) * mmap.PAGESIZE))


Series = Any  # a NumPy float64 array, or array.array('d') without NumPy
Records = Union[Dict[int, Any], List[Tuple[int, Any]]]


def device_of_serial(library: _library.Library, serial: Any, device: Optional[str] = None) -> str:
    """The tty of the module whose chip has USB serial number `serial`; an
    OpenError listing the serials attached when no module (or more than one)
    has it."""
    if not isinstance(serial, str) or not serial:
        raise TypeError(f"serial must be a module's USB serial number, e.g. 'DAQ0042', not {serial!r}")
    if device is not None:
        raise TypeError("give device= or serial=, not both")
    found, why = _diagnosis.device_of_serial(library.path, serial)
    if found is None:
        error = OpenError("DAQ_Open", {"serial": serial})
        error.explain(why)
        raise error
    return found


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
            print(daq.read_adc(3), "V")

    Calls from several threads are serialized; a call that waits for the
    module holds every other thread's call until it returns. Ctrl-C during a
    call, or a read's timeout=, gives up on the call at once, but the library
    cannot cancel it: it goes on on a worker thread, and every call raises
    usbdaq.AbandonedCallError until it returns (when the module answers, or
    when the library takes the link as lost). Closing the module meanwhile
    closes it once that call has returned.

    Digital lines and counters are checked against the ones the module
    reports (asked once per Module, with read_dgts and read_cnters), and an
    enabled analog channel against the ones it reports before its first read.
    """

    def __init__(self, library: Union[None, str, "os.PathLike[str]", _library.Library] = None, *,
                 device: Optional[str] = None, serial: Optional[str] = None,
                 interruptible: bool = True) -> None:
        """Opens the module (DAQ_Open): the first one attached, the one on
        the tty `device` (e.g. "/dev/ttyUSB0"; it sets USBDAQ_DEVICE for the
        open, as the tool's --device does), or the one whose chip has the USB
        serial number `serial` (e.g. "DAQ0042", as `usbdaq list` shows it),
        whatever its tty: an unknown serial raises OpenError listing the ones
        attached. `library` is a path to the shared
        library or a loaded _library.Library; None searches for it.

        With `interruptible` false, calls on the main thread run there, as
        calls on other threads always do: each call is then cheaper by the
        hand-over to the worker thread (two thread wake-ups, tens of
        microseconds to a few hundred on a loaded machine), but Ctrl-C waits
        until the call returns (up to the library's 5 s for one request; a
        series until its reply is in). A read's timeout= still works."""
        self._interruptible = bool(interruptible)
        if isinstance(library, _library.Library):
            self._library = library
        else:
            self._library = _library.load(library)
        self._handle: Optional[ctypes.c_void_p] = None
        self._pid = os.getpid()
        self._items: Dict[str, Set[int]] = {}     # "line"/"counter" -> what the module reports
        self._channels_seen: Set[int] = set()     # analog channels the module has reported
        self._enabled: Dict[int, bool] = {}       # set_adc_conf since the open or the last mode
        self._gains: Dict[int, int] = {}          # and the gains it set, for a capture's record
        self._mode: Optional[int] = None
        self._rate: Optional[int] = None
        self._device = device or os.environ.get("USBDAQ_DEVICE")
        self._virtual_options: Optional[str] = None  # usbdaq.simulated() sets it
        if device is not None and (not isinstance(device, str) or not device):
            raise TypeError(f"device must be the path of a tty, e.g. '/dev/ttyUSB0', not {device!r}")
        if serial is not None:
            device = device_of_serial(self._library, serial, device)
        self._serial = serial
        handle = ctypes.c_void_p()
        with _library.CALL_LOCK:
            saved = os.environ.get("USBDAQ_DEVICE")
            if device is not None:
                # The library finds the tty through its one setting, read by
                # DAQ_Open; the call lock keeps every other call out meanwhile.
                os.environ["USBDAQ_DEVICE"] = device
            try:
                self._library.call("DAQ_Open", dict({} if device is None else {"device": device},
                                                        **({"serial": serial} if serial else {})),
                                   ctypes.byref(handle), interruptible=self._interruptible)
            except OpenError as error:
                error.explain(_diagnosis.open_failure_cause(self._library.path, device or saved))
                raise
            except BaseException:
                # Given up on while opening: whatever the open brings is closed
                # once it returns, as nobody holds its handle.
                close = self._library.function("DAQ_Close")
                _library.after_abandoned_call(lambda: handle.value and close(handle))
                raise
            finally:
                if device is not None:
                    if saved is None:
                        del os.environ["USBDAQ_DEVICE"]
                    else:
                        os.environ["USBDAQ_DEVICE"] = saved
        self._handle = handle

    def __enter__(self) -> "Module":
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

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<usbdaq.Module {state} via {self._library.path}>"

    @property
    def is_open(self) -> bool:
        """True from a successful open until close()."""
        return getattr(self, "_handle", None) is not None

    def _forked(self) -> bool:
        return getattr(self, "_pid", os.getpid()) != os.getpid()

    def close(self) -> None:
        """Closes the module (DAQ_Close). Closing a closed module does nothing.
        In a child after os.fork() it only forgets the parent's handle. While a
        call given up on still runs, the module is closed once it returns."""
        with _library.CALL_LOCK:
            if self._handle is None:
                return
            handle, self._handle = self._handle, None
            if self._forked():
                return
            close = self._library.function("DAQ_Close")
            if _library.after_abandoned_call(lambda: close(handle)):
                return
            self._library.call("DAQ_Close", {}, handle, interruptible=self._interruptible)

    def _call(self, name: str, arguments: Dict[str, Any], *c_args: Any, tests_handle: bool = True,
              timeout: Optional[float] = None) -> None:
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
            self._library.call(name, arguments, self._handle, *c_args, timeout=timeout,
                               interruptible=self._interruptible)

    def _read_records(self, name: str, value_type: Any, kind: str, pairs: bool,
                      timeout: Optional[float] = None) -> Records:
        """A multi-record read into count-prefixed arrays: {id: value}, or
        [(id, value), ...] in reply order with pairs."""
        ids = (ctypes.c_int * DAQ_RECORD_IDS)()
        values = (value_type * DAQ_RECORD_VALUES)()
        self._call(name, {}, ids, values, timeout=_library.checked_timeout(timeout))
        records = _pairs(ids, values, DAQ_RECORD_VALUES, name)
        return records if pairs else _records(records, name, kind)

    # What the module has

    _REPORTING = {"line": ("DAQ_ReadDgts", "digital line", "lines"),
                  "counter": ("DAQ_ReadCnters", "counter", "counters")}

    def _require(self, kind: str, item: int) -> int:
        """`item` if the module reports it; asks the module once per Module."""
        function, one, many = self._REPORTING[kind]
        reported = self._items.get(kind)
        if self._handle is None:
            return item  # closed: the library refuses the call itself
        if reported is None:
            records = self._read_records(function, ctypes.c_int, kind, True)
            reported = self._items[kind] = {record_id for record_id, _ in records}
        if item not in reported:
            raise _not_on_module(one, many, item, reported)
        return item

    def _require_channel(self, channel: int) -> int:
        """`channel`, unless it is enabled and the module does not report it.
        A channel not configured and enabled is the library's to refuse."""
        if channel in self._channels_seen or not self._enabled.get(channel) or self._handle is None:
            return channel
        try:
            reported = {c for c, _ in self._read_records("DAQ_ReadADCs", ctypes.c_double, "channel", True)}
        except ReplyChannelError:
            return channel  # other channels are on that this open did not configure: no telling
        self._channels_seen |= reported
        if channel not in reported:
            raise ValueError(f"analog channel {channel} is not on this module: it is enabled, yet the "
                             f"module reports only analog channels {_ranges(reported)}")
        return channel

    # Analog input configuration

    def set_adc_mode(self, mode: int) -> None:
        """Sets the acquisition mode, one byte (0..255) whose meaning belongs
        to the module; the library and the module then forget every analog
        channel's configuration, so configure them again."""
        self._call("DAQ_SetADCMode", {"mode": mode}, _byte(mode, "mode"))
        self._enabled.clear()
        self._gains.clear()
        self._mode = mode

    def set_adc_conf(self, channel: int, enable: bool, gain: int) -> None:
        """Enables (True) or disables analog input `channel` (0..255) with
        `gain` (1..127): the input range is then +-10 V / gain."""
        args = {"channel": channel, "enable": enable, "gain": gain}
        # Bit 7 of the configuration byte is the enable flag, and gain 0
        # would make every reading infinite.
        c, on = _byte(channel, "channel"), _flag(enable, "enable")
        self._call("DAQ_SetADCConf", args, c, on,
                   _in_range(gain, "gain", 1, MAX_GAIN, " (7 bits on the wire; 0 would divide by zero)"))
        self._enabled[channel] = bool(on)
        self._gains[channel] = gain

    def set_adc_rate(self, rate: int) -> None:
        """Sets the sample rate, 24 bits (0..16777215) whose meaning belongs to
        the module (the virtual module takes it as samples per second)."""
        self._call("DAQ_SetADCRate", {"rate": rate}, _u24(rate, "rate"))
        self._rate = rate

    def capture(self, channel: int, samples: int, *, period_us: Optional[int] = None, block: int = 10000,
                timeout: Optional[float] = None) -> Capture:
        """A capture of analog input `channel` (configured and enabled) with
        its record: `samples` samples asked for in series of at most `block`
        (read_adc_ex with setting A the count; with `period_us`, flag 1 and
        setting B the period, else flag 0 and the module's rate), each
        block's host times around its request, an event at every block
        boundary. Returns a usbdaq.Capture (save it with .save(path), draw it
        with .plot()).

        A request that fails (or times out after `timeout` seconds, or is
        given up with Ctrl-C) raises as read_adc_ex does, with the capture so
        far as the exception's `capture` attribute: its samples kept, its
        last event timeout, unplug, interruption or failure."""
        import time
        from .errors import CallTimeoutError, DaqError, LinkLostError, TimeoutError as DaqTimeoutError
        samples = _in_range(samples, "samples", 1, 10_000_000)
        block = _in_range(block, "block", 1, DAQ_MAX_SERIES_SAMPLES)
        timed = period_us is not None
        setting_b = _u24(period_us, "period_us") if timed else 0
        self._require_channel(_byte(channel, "channel"))
        period = period_us / 1e6 if timed else (1.0 / self._rate if self._rate else None)
        start_unix, start_mono = time.time(), time.monotonic()

        def now():
            return time.time(), time.monotonic() - start_mono

        requests = -(-samples // block)
        metadata = self._record_metadata("capture", [channel], start_unix, start_mono)
        last = samples - (requests - 1) * block
        transfer = lambda n: (13 + 3 * n) * 10 / 115200  # noqa: E731 - the reply's bytes on the line
        estimate = None if period is None else (
            (requests - 1) * (block * period + transfer(block)) + last * period + transfer(last))
        metadata["series"] = {"flag": int(timed), "setting_a": block, "setting_b": setting_b, "period_s": period,
                              "samples_asked": samples, "requests": requests, "estimate_s": estimate}
        volts: List[float] = []
        blocks: List[Block] = []
        events: List[Event] = []

        def ended(state, kind, what, **outcome):
            u, m = now()
            events.append(Event(kind, len(volts), u, m, what))
            return Capture(volts, blocks, events, metadata, dict(state=state, samples=len(volts), **outcome))

        while len(volts) < samples:
            ask = min(block, samples - len(volts))
            u0, m0 = now()
            try:
                series = self.read_adc_ex(channel, timed, ask, setting_b, timeout=timeout)
            except KeyboardInterrupt as error:
                error.capture = ended("interrupted", "interruption", "Ctrl-C", by="Ctrl-C")
                raise
            except (DaqError, CallTimeoutError) as error:
                status = getattr(error, "status", None)
                if isinstance(error, (DaqTimeoutError, CallTimeoutError)):
                    kind, state = "timeout", "timed_out"
                elif isinstance(error, LinkLostError):
                    kind, state = "unplug", "failed"
                else:
                    kind, state = "failure", "failed"
                extra = {"status": getattr(error, "name", type(error).__name__), "detail": str(error)}
                if status is not None:
                    extra["status_code"] = status
                error.capture = ended(state, kind, str(error), **extra)
                raise
            u1, m1 = now()
            if blocks:
                events.append(Event("block_boundary", len(volts), u0, m0,
                                    "the module did not sample from the reply of block %d (%.6f s) to this request"
                                    % (len(blocks) - 1, blocks[-1].reply_monotonic_s)))
            keep = list(series)[:ask]
            if not keep:
                break
            blocks.append(Block(len(volts), len(keep), u0, m0, u1, m1, 0))
            volts.extend(keep)
        return Capture(volts, blocks, events, metadata, {"state": "complete", "samples": len(volts)})

    def _record_metadata(self, kind: str, channels: List[int], start_unix: float, start_mono: float) -> Dict[str, Any]:
        """What a record begins with, as the tool writes it."""
        from . import __version__
        from .record import iso_utc
        try:
            snapshot = self.read_all()
            answer: Dict[str, Any] = {"analog_channels": sorted(snapshot.adc), "digital_lines": sorted(snapshot.dgt),
                                      "counters": sorted(snapshot.cnter)}
        except Exception as error:  # a record is worth more than this answer
            answer = {"status_code": getattr(error, "status", -1)}
        library = os.path.realpath(self._library.path) if self._library.path else None
        name = os.path.basename(library or "")
        return {"usbdaq_record": 1, "kind": kind, "channels": list(channels),
                "gains": [self._gains.get(c, 1) for c in channels],
                "ranges_v": [10.0 / self._gains.get(c, 1) for c in channels],
                "mode": self._mode, "rate": self._rate, "module": answer,
                "device": {"path": self._device, "serial": None},
                "tool_version": "python " + __version__,
                "library": {"version": name.split(".so.", 1)[1] if ".so." in name else None, "path": library},
                "virtual_module": None if self._virtual_options is None else {"options": self._virtual_options},
                "start_utc": iso_utc(start_unix), "start_unix_s": start_unix, "start_monotonic_s": start_mono}

    # Analog input reads

    def read_adc(self, channel: int, *, timeout: Optional[float] = None) -> float:
        """One sample of analog input `channel` (configured and enabled with
        set_adc_conf), in volts. The library waits up to 5 s for the module;
        `timeout` (seconds) gives up sooner, with usbdaq.CallTimeoutError."""
        volts = ctypes.c_double()
        c = self._require_channel(_byte(channel, "channel"))
        self._call("DAQ_ReadADC", {"channel": channel}, c, ctypes.byref(volts),
                   timeout=_library.checked_timeout(timeout))
        return volts.value

    def read_adc_ex(self, channel: int, flag: bool, setting_a: int, setting_b: int, *,
                    timeout: Optional[float] = None) -> Series:
        """A series of samples of analog input `channel` (configured and
        enabled), in volts: a NumPy float64 array when NumPy is installed, else
        an array.array('d'), as long as the module's reply.

        `flag` and the two 24-bit settings (0..16777215) are sent as they are;
        their meaning belongs to the module. The virtual module takes
        `setting_a` as the number of samples and, with `flag` True,
        `setting_b` as the period in microseconds (with `flag` False the
        period is one over the rate). The library waits for the whole series
        without a time limit; `timeout` (seconds) gives up sooner, with
        usbdaq.CallTimeoutError, and Ctrl-C at once."""
        args = {"channel": channel, "flag": flag, "setting_a": setting_a,
                "setting_b": setting_b}
        c_args = (_byte(channel, "channel"), _flag(flag, "flag"),
                  _u24(setting_a, "setting_a"), _u24(setting_b, "setting_b"))
        limit = _library.checked_timeout(timeout)
        self._require_channel(channel)
        count = ctypes.c_int()
        width = ctypes.sizeof(ctypes.c_double)
        with _library.CALL_LOCK:  # the one buffer is this call's until copied out
            memory, buffer = _series_scratch()
            self._call("DAQ_ReadADCEx", args, *c_args, ctypes.byref(count), buffer, timeout=limit)
            n = _checked_count(count.value, DAQ_MAX_SERIES_SAMPLES, "DAQ_ReadADCEx", args)
            if _numpy is not None:
                series = _numpy.frombuffer(memory, dtype=_numpy.float64, count=n).copy()
            else:
                series = array.array("d")
                with memoryview(memory) as view:
                    series.frombytes(view[:n * width])
            _release_pages(memory, n * width)
        return series

    def read_adcs(self, pairs: bool = False, *, timeout: Optional[float] = None) -> Records:
        """One sample of every analog input the module reports (its enabled
        channels), in volts: {channel: volts}, or [(channel, volts), ...] in
        reply order with pairs=True. `timeout` in seconds, as for read_adc."""
        records = self._read_records("DAQ_ReadADCs", ctypes.c_double, "channel", pairs, timeout)
        self._channels_seen.update(records if not pairs else (c for c, _ in records))
        return records

    # Digital lines and counters

    def read_dgt(self, line: int, *, timeout: Optional[float] = None) -> int:
        """The level of digital `line` (one the module reports): 0 or 1.
        `timeout` in seconds gives up sooner than the library's 5 s."""
        state = ctypes.c_int()
        self._call("DAQ_ReadDgt", {"line": line}, self._require("line", _byte(line, "line")),
                   ctypes.byref(state), timeout=_library.checked_timeout(timeout))
        return state.value

    def read_dgts(self, pairs: bool = False, *, timeout: Optional[float] = None) -> Records:
        """Every digital line the module reports: {line: 0 or 1}, or
        [(line, state), ...] in reply order with pairs=True. `timeout` in seconds."""
        return self._read_records("DAQ_ReadDgts", ctypes.c_int, "line", pairs, timeout)

    def write_dgt_status(self, line: int, state: bool) -> None:
        """Drives digital output `line` (one the module reports) high (state
        True) or low (False)."""
        on = _flag(state, "state")
        self._call("DAQ_WriteDgtStatus", {"line": line, "state": state},
                   self._require("line", _byte(line, "line")), on)

    def write_dgt_pwm(self, line: int, pwm_setting: int, duty: int) -> None:
        """Drives digital output `line` (one the module reports) with PWM:
        `duty` in percent, 1..99; `pwm_setting`, 24 bits (0..16777215), is
        sent as it is (the virtual module takes it as the period in
        microseconds)."""
        args = {"line": line, "pwm_setting": pwm_setting, "duty": duty}
        setting = _u24(pwm_setting, "pwm_setting")
        percent = _in_range(duty, "duty", 1, 99, " (percent)")
        self._call("DAQ_WriteDgtPWM", args, self._require("line", _byte(line, "line")), setting, percent)

    def set_cnter_conf(self, counter: int, flag: bool) -> None:
        """Configures `counter` (one the module reports): flag True resets and
        starts it, False stops it (its value holds)."""
        on = _flag(flag, "flag")
        self._call("DAQ_SetCnterConf", {"counter": counter, "flag": flag},
                   self._require("counter", _byte(counter, "counter")), on)

    def read_cnter(self, counter: int, *, timeout: Optional[float] = None) -> int:
        """The 32-bit value of `counter` (one the module reports), as a signed
        int, in counts. `timeout` in seconds gives up sooner than the library's 5 s."""
        value = ctypes.c_int()
        self._call("DAQ_ReadCnter", {"counter": counter},
                   self._require("counter", _byte(counter, "counter")), ctypes.byref(value),
                   timeout=_library.checked_timeout(timeout))
        return value.value

    def read_cnters(self, pairs: bool = False, *, timeout: Optional[float] = None) -> Records:
        """Every counter the module reports, in counts: {counter: value}, or
        [(counter, value), ...] in reply order with pairs=True. `timeout` in seconds."""
        return self._read_records("DAQ_ReadCnters", ctypes.c_int, "counter", pairs, timeout)

    # Snapshot of every input

    def read_all(self, pairs: bool = False, *, timeout: Optional[float] = None) -> "Snapshot":
        """Every analog channel (volts), digital line (0 or 1) and counter
        (counts) in one request, as a Snapshot of dicts (lists of (id, value)
        in reply order with pairs=True). `timeout` in seconds."""
        adc_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        adc_volts = (ctypes.c_double * DAQ_SNAPSHOT_VALUES)()
        dgt_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        dgt_states = (ctypes.c_int * DAQ_SNAPSHOT_VALUES)()
        cnter_ids = (ctypes.c_int * DAQ_SNAPSHOT_IDS)()
        cnter_values = (ctypes.c_int * DAQ_SNAPSHOT_VALUES)()
        self._call("DAQ_ReadAll", {}, adc_ids, adc_volts, dgt_ids, dgt_states,
                   cnter_ids, cnter_values, timeout=_library.checked_timeout(timeout))
        bound = DAQ_SNAPSHOT_VALUES
        found = [(_pairs(adc_ids, adc_volts, bound, "DAQ_ReadAll"), "channel"),
                 (_pairs(dgt_ids, dgt_states, bound, "DAQ_ReadAll"), "line"),
                 (_pairs(cnter_ids, cnter_values, bound, "DAQ_ReadAll"), "counter")]
        self._channels_seen.update(c for c, _ in found[0][0])
        if pairs:
            return Snapshot(*(records for records, _ in found))
        return Snapshot(*(_records(records, "DAQ_ReadAll", kind) for records, kind in found))

    # Analog outputs and calibration

    def write_dac_volt(self, channel: int, level: int) -> None:
        """Drives analog output `channel` (0..255) to `level`, a signed 16-bit
        output code (-32768..32767), sent as it is. The virtual module puts out
        level * 10 / 32768 volts (16384 is +5 V)."""
        self._call("DAQ_WriteDACVolt", {"channel": channel, "level": level},
                   _byte(channel, "channel"),
                   _in_range(level, "level", -(2 ** 15), 2 ** 15 - 1, " (16 bits on the wire)"))

    def write_dac_wave(self, channel: int, wave_setting: int, waveform: int) -> None:
        """Drives analog output `channel` (0..255) with waveform number
        `waveform` (0..255) and `wave_setting` (24 bits, 0..16777215), both
        sent as they are. The virtual module takes the waveform as 0 sine,
        1 square, 2 triangle, 3 sawtooth and the setting as the frequency in
        millihertz."""
        args = {"channel": channel, "wave_setting": wave_setting, "waveform": waveform}
        self._call("DAQ_WriteDACWave", args, _byte(channel, "channel"),
                   _u24(wave_setting, "wave_setting"), _byte(waveform, "waveform"))

    def read_calibrator(self, selector_a: int, selector_b: int, *,
                        timeout: Optional[float] = None) -> Tuple[float, float]:
        """The calibration pair the two one-byte selectors (0..255) choose:
        (first, second), as the module reports them. `timeout` in seconds."""
        args = {"selector_a": selector_a, "selector_b": selector_b}
        first, second = ctypes.c_double(), ctypes.c_double()
        self._call("DAQ_ReadCalibrator", args, _byte(selector_a, "selector_a"),
                   _byte(selector_b, "selector_b"), ctypes.byref(first),
                   ctypes.byref(second), tests_handle=False, timeout=_library.checked_timeout(timeout))
        return first.value, second.value


def _after_fork_in_child():
    # A thread of the parent may have held the call lock at the fork; no such
    # thread exists in the child, so the lock starts free there.
    _library.CALL_LOCK = type(_library.CALL_LOCK)()


os.register_at_fork(after_in_child=_after_fork_in_child)


def open(library: Union[None, str, "os.PathLike[str]", _library.Library] = None, *,  # noqa: A001
         device: Optional[str] = None, serial: Optional[str] = None, interruptible: bool = True,
         process: bool = False) -> Module:
    """Opens a module and returns it as a Module (a context manager): the
    first one attached, the one on the tty `device` (e.g. "/dev/ttyUSB0"),
    as the tool's --device names it, or the one with USB serial number
    `serial` (e.g. "DAQ0042"), as --device serial:DAQ0042 names it.

    The library drives one module per process. With `process=True` the
    module is opened and driven in a child process of its own, behind the
    same methods (a ModuleProcess), so that one script reads several modules
    side by side. A failed open raises usbdaq.OpenError
    saying why (no module attached, no such tty, not a tty, permission and
    the group to join, in use by another program or already in this one).
    `interruptible=False` trades Ctrl-C during a call for a cheaper call
    (see Module)."""
    if process:
        from .multi import ModuleProcess  # here, as it builds on this module
        return ModuleProcess(library, device=device, serial=serial)
    return Module(library, device=device, serial=serial, interruptible=interruptible)
