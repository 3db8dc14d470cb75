"""A capture that carries its own story: its volts, the block table (when
every request went out and its reply ended, on the host's UTC and monotonic
clocks), the events where the series broke (block boundaries, a time-out, an
unplug, an interruption) and the metadata of the run, in the files the
usbdaq tool writes and reads:

- CSV with the columns sample,block,time_s,volts and its sidecar FILE.json
  (the layout docs/record.schema.json describes);
- HDF5 (.h5, .hdf5), through h5py: datasets volts, blocks and events, the
  metadata as attributes of the root group;
- the sigrok session (.sr), through zipfile: "version", "metadata", a logic
  channel "block" that flips at every block boundary, the volts as float32
  in "analog-1-2-1", and the whole record as "usbdaq.json".

    with usbdaq.simulated() as daq:
        daq.set_adc_conf(3, True, 1)
        run = daq.capture(3, 2500, period_us=100, block=1000)
    run.save("run.h5")
    again = usbdaq.load("run.h5")
    again.plot()
"""

import csv
import datetime
import io
import json
import math
import os
import struct
import zipfile
from typing import Any, Dict, List, NamedTuple, Optional, Sequence

RECORD_VERSION = 1

BLOCK_FIELDS = ("first", "count", "request_unix_s", "request_monotonic_s", "reply_unix_s", "reply_monotonic_s",
                "missed_before")
EVENT_FIELDS = ("kind", "sample", "unix_s", "monotonic_s", "detail")
CSV_COLUMNS = ("sample", "block", "time_s", "volts")
LOG_COLUMNS = ("row", "request_utc", "request_monotonic_s", "reply_monotonic_s", "missed")


class Block(NamedTuple):
    """One request and its reply: samples first .. first+count-1, the host's
    times just before the request and just after the reply."""
    first: int
    count: int
    request_unix_s: float
    request_monotonic_s: float
    reply_unix_s: float
    reply_monotonic_s: float
    missed_before: int = 0


class Event(NamedTuple):
    """Where the series broke: block_boundary, timeout, unplug, interruption,
    failure, file_failure, missed_interval (and any kind a newer writer adds)."""
    kind: str
    sample: int
    unix_s: float
    monotonic_s: float
    detail: str = ""


def iso_utc(unix_s: float) -> str:
    """ISO 8601 UTC with microseconds, as every file of a record has it."""
    whole = math.floor(unix_s)
    micros = min(999999, round((unix_s - whole) * 1e6))
    t = datetime.datetime.fromtimestamp(whole, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%06dZ" % micros


def _format_of(path: str, format: Optional[str]) -> str:
    if format:
        f = format.lower()
        if f in ("csv",):
            return "csv"
        if f in ("hdf5", "h5"):
            return "hdf5"
        if f in ("sr", "sigrok"):
            return "sr"
        raise ValueError(f"format must be csv, hdf5 or sr, not {format!r}")
    ext = os.path.splitext(os.fspath(path))[1].lower()
    return {".h5": "hdf5", ".hdf5": "hdf5", ".sr": "sr"}.get(ext, "csv")


def _numpy():
    import numpy
    return numpy


class Capture:
    """A capture (or a log) with its record. `volts` is a NumPy array: one
    value a sample for a capture, a row of every channel for a log."""

    def __init__(self, volts, blocks: Sequence[Block], events: Sequence[Event], metadata: Dict[str, Any],
                 outcome: Optional[Dict[str, Any]] = None) -> None:
        np = _numpy()
        self.volts = np.asarray(volts, dtype=np.float64)
        self.blocks: List[Block] = [Block(*b) for b in blocks]
        self.events: List[Event] = [Event(*e) for e in events]
        self.metadata: Dict[str, Any] = dict(metadata)
        self.outcome: Dict[str, Any] = dict(outcome or {"state": "complete", "samples": len(self.volts)})

    def __repr__(self) -> str:
        return (f"<usbdaq.Capture of {self.metadata.get('kind', 'capture')} channel(s) "
                f"{self.metadata.get('channels')}: {len(self.volts)} samples in {len(self.blocks)} blocks, "
                f"{self.outcome.get('state')}>")

    @property
    def channel(self) -> int:
        return self.metadata["channels"][0]

    @property
    def period(self) -> Optional[float]:
        """Seconds between samples (a log's interval), None when not known."""
        if "interval_s" in self.metadata:
            return self.metadata["interval_s"]
        return (self.metadata.get("series") or {}).get("period_s")

    @property
    def complete(self) -> bool:
        return self.outcome.get("state") == "complete"

    def times(self):
        """Every sample's time in seconds from the first request: its block's
        request plus its place in the block times the period (the CSV's
        time_s); None without a period."""
        period = self.period
        if period is None:
            return None
        np = _numpy()
        t = np.empty(len(self.volts))
        start = self.blocks[0].request_monotonic_s if self.blocks else 0.0
        for b in self.blocks:
            t[b.first:b.first + b.count] = (b.request_monotonic_s - start) + np.arange(b.count) * period
        return t

    # Saving

    def save(self, path, format: Optional[str] = None) -> None:
        """Writes the capture to `path` as CSV with its sidecar, HDF5 or a
        sigrok session, by `format` ("csv", "hdf5", "sr") or the extension."""
        path = os.fspath(path)
        f = _format_of(path, format)
        if f == "hdf5":
            self._save_hdf5(path)
        elif f == "sr":
            self._save_sr(path)
        else:
            self._save_csv(path)

    def _record(self) -> Dict[str, Any]:
        out: Dict[str, Any] = {"metadata": self.metadata}
        if self.metadata.get("kind") != "log":
            out["blocks"] = [_block_json(b) for b in self.blocks]
        out["events"] = [_event_json(e) for e in self.events]
        out["outcome"] = self.outcome
        return out

    def _save_csv(self, path: str) -> None:
        with open(path, "w", newline="") as f:
            if self.metadata.get("kind") == "log":
                w = csv.writer(f, lineterminator="\n")
                w.writerow(list(LOG_COLUMNS) + ["ch%d" % c for c in self.metadata["channels"]])
                for b in self.blocks:
                    for r in range(b.first, b.first + b.count):
                        w.writerow([r, iso_utc(b.request_unix_s), "%.6f" % b.request_monotonic_s,
                                    "%.6f" % b.reply_monotonic_s, b.missed_before,
                                    *(repr(float(v)) for v in self.volts[r])])
            else:
                f.write(",".join(CSV_COLUMNS) + "\n")
                times = self.times()
                for i, b in enumerate(self.blocks):
                    for n in range(b.first, b.first + b.count):
                        t = "" if times is None else "%.9f" % times[n]
                        f.write("%d,%d,%s,%r\n" % (n, i, t, float(self.volts[n])))
        with open(path + ".json", "w") as f:
            json.dump(self._record(), f, indent=1)
            f.write("\n")

    def _save_hdf5(self, path: str) -> None:
        import h5py
        np = _numpy()
        with h5py.File(path, "w") as f:
            for name, value in _flatten(self.metadata).items():
                f.attrs[name] = value
            f.attrs["metadata_json"] = json.dumps(self.metadata)
            f.attrs["outcome"] = self.outcome.get("state", "complete")
            f.attrs["outcome_json"] = json.dumps(self.outcome)
            f.create_dataset("volts", data=self.volts, maxshape=(None,) + self.volts.shape[1:], chunks=True)
            f["volts"].attrs["units"] = "V"
            block_type = np.dtype([(n, np.uint64 if n in ("first", "count", "missed_before") else np.float64)
                                   for n in BLOCK_FIELDS])
            f.create_dataset("blocks", data=np.array([tuple(b) for b in self.blocks], dtype=block_type),
                             maxshape=(None,), chunks=True)
            text = h5py.string_dtype("utf-8")
            event_type = np.dtype([("kind", text), ("sample", np.uint64), ("unix_s", np.float64),
                                   ("monotonic_s", np.float64), ("detail", text)])
            f.create_dataset("events", data=np.array([tuple(e) for e in self.events], dtype=event_type),
                             maxshape=(None,), chunks=True)

    def _save_sr(self, path: str) -> None:
        channels = self.metadata["channels"]
        rows = self.volts.reshape(len(self.volts), -1)
        ini = ["[global]", "sigrok version=0.5.2", "", "[device 1]", "capturefile=logic-1", "total probes=1"]
        if self.period:
            ini.append("samplerate=" + _rate_text(1.0 / self.period))
        ini += ["total analog=%d" % len(channels), "probe1=block"]
        ini += ["analog%d=A%d" % (i + 2, c) for i, c in enumerate(channels)]
        ini.append("unitsize=1")
        marks = bytearray(len(rows))
        for i, b in enumerate(self.blocks):
            marks[b.first:b.first + b.count] = bytes([i % 2]) * b.count
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("version", "2")
            z.writestr("metadata", "\n".join(ini) + "\n")
            z.writestr("logic-1-1", bytes(marks))
            for i in range(len(channels)):
                z.writestr("analog-1-%d-1" % (i + 2), rows[:, i].astype("<f4").tobytes())
            z.writestr("usbdaq.json", json.dumps(self._record(), indent=1) + "\n")

    # Plotting

    def plot(self, ax=None):
        """Draws the capture with matplotlib: one line a block, so the time
        the module did not sample shows as a gap; volts against seconds (or
        sample numbers without a period). Returns the Axes."""
        if ax is None:
            import matplotlib.pyplot as plt
            ax = plt.figure().add_subplot()
        np = _numpy()
        times = self.times()
        rows = self.volts.reshape(len(self.volts), -1)
        log = self.metadata.get("kind") == "log"
        x = times if times is not None else np.arange(len(rows), dtype=float)
        if log:  # a log's rows at their own request times, broken where an interval was missed
            start = self.blocks[0].request_monotonic_s if self.blocks else 0.0
            x = np.array([b.request_monotonic_s - start for b in self.blocks])
            cuts = [i for i, b in enumerate(self.blocks) if b.missed_before] + [len(self.blocks)]
            runs, begin = [], 0
            for cut in cuts:
                if cut > begin:
                    runs.append((begin, cut))
                begin = cut
        else:
            runs = [(b.first, b.first + b.count) for b in self.blocks] if times is not None else [(0, len(rows))]
        for c, channel in enumerate(self.metadata.get("channels", [0])):
            colour = "C%d" % c
            for n, (a, b) in enumerate(runs):
                ax.plot(x[a:b], rows[a:b, c], color=colour, linewidth=1.0,
                        label="channel %d" % channel if n == 0 else None)
        ax.set_xlabel("time (s)" if times is not None or log else "sample number")
        ax.set_ylabel("input (V)")
        ax.set_title(self._title())
        if log and rows.shape[1] > 1:
            ax.legend()
        return ax

    def _title(self) -> str:
        channels = self.metadata.get("channels", [])
        if self.metadata.get("kind") == "log":
            return "Analog channels %s: %d readings" % (",".join(map(str, channels)), len(self.volts))
        gain = (self.metadata.get("gains") or [1])[0]
        asked = (self.metadata.get("series") or {}).get("samples_asked", len(self.volts))
        title = "Analog channel %d: %d samples, gain %d (±%g V)" % (channels[0] if channels else 0, len(self.volts),
                                                                     gain, 10.0 / gain)
        return title + (" of %d asked" % asked if len(self.volts) < asked else "")


def _block_json(b: Block) -> Dict[str, Any]:
    return {"first": int(b.first), "count": int(b.count),
            "request_utc": iso_utc(b.request_unix_s), "request_unix_s": float(b.request_unix_s),
            "request_monotonic_s": float(b.request_monotonic_s),
            "reply_utc": iso_utc(b.reply_unix_s), "reply_unix_s": float(b.reply_unix_s),
            "reply_monotonic_s": float(b.reply_monotonic_s), "missed_before": int(b.missed_before)}


def _event_json(e: Event) -> Dict[str, Any]:
    return {"kind": e.kind, "sample": int(e.sample), "utc": iso_utc(e.unix_s), "unix_s": float(e.unix_s),
            "monotonic_s": float(e.monotonic_s), "detail": e.detail}


def _flatten(meta: Dict[str, Any], prefix: str = "") -> Dict[str, Any]:
    """The metadata's leaves as the HDF5 file's attributes: nested keys with
    their path, lists of numbers as arrays, other lists as JSON, nulls left out."""
    out: Dict[str, Any] = {}
    for key, value in meta.items():
        name = prefix + key
        if isinstance(value, dict):
            out.update(_flatten(value, name + "."))
        elif value is None:
            continue
        elif isinstance(value, bool):
            out[name] = int(value)
        elif isinstance(value, list):
            if value and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
                out[name] = _numpy().array(value, dtype=_numpy().int64)
            elif value and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
                out[name] = _numpy().array(value, dtype=_numpy().float64)
            else:
                out[name] = json.dumps(value)
        else:
            out[name] = value
    return out


def _rate_text(hz: float) -> str:
    n = round(hz)
    if abs(hz - n) > 1e-6 * hz:
        return "%g Hz" % hz
    if n and n % 1000000 == 0:
        return "%d MHz" % (n // 1000000)
    if n and n % 1000 == 0:
        return "%d kHz" % (n // 1000)
    return "%d Hz" % n


# Loading

def load(path, format: Optional[str] = None) -> Capture:
    """Reads a capture or log the usbdaq tool (or Capture.save) wrote: CSV
    with its sidecar, HDF5 or a sigrok session, by `format` or the extension."""
    path = os.fspath(path)
    f = _format_of(path, format)
    if f == "hdf5":
        return _load_hdf5(path)
    if f == "sr":
        return _load_sr(path)
    return _load_csv(path)


def _check(meta: Dict[str, Any], path: str) -> None:
    if meta.get("usbdaq_record", 0) > RECORD_VERSION:
        raise ValueError(f"{path}: its record is of a newer layout ({meta['usbdaq_record']}) than this package "
                         f"reads ({RECORD_VERSION})")


def _from_record(record: Dict[str, Any], volts, path: str) -> Capture:
    meta = record.get("metadata", {})
    _check(meta, path)
    blocks = [Block(*(b[n] for n in BLOCK_FIELDS)) for b in record.get("blocks", [])]
    events = [Event(*(e[n] for n in EVENT_FIELDS)) for e in record.get("events", [])]
    return Capture(volts, blocks, events, meta, record.get("outcome"))


def _load_csv(path: str) -> Capture:
    with open(path + ".json") as f:
        record = json.load(f)
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    if header[:1] == ["row"]:  # a log: its rows are its block table
        start = record["metadata"].get("start_unix_s", 0.0)
        record["blocks"] = [{"first": int(r[0]), "count": 1, "request_unix_s": start + float(r[2]),
                             "request_monotonic_s": float(r[2]), "reply_unix_s": start + float(r[3]),
                             "reply_monotonic_s": float(r[3]), "missed_before": int(r[4])} for r in rows]
        return _from_record(record, [[float(v) for v in r[5:]] for r in rows], path)
    return _from_record(record, [float(r[3]) for r in rows], path)


def _load_hdf5(path: str) -> Capture:
    import h5py
    with h5py.File(path, "r") as f:
        meta = json.loads(f.attrs["metadata_json"])
        outcome = (json.loads(f.attrs["outcome_json"]) if "outcome_json" in f.attrs
                   else {"state": str(f.attrs.get("outcome", "running"))})
        blocks = [Block(*(r[n].item() for n in BLOCK_FIELDS)) for r in f["blocks"][:]]
        events = [Event(*(v.decode() if isinstance(v, bytes) else v.item() for v in r)) for r in f["events"][:]]
        volts = f["volts"][:]
    _check(meta, path)
    return Capture(volts, blocks, events, meta, outcome)


def _load_sr(path: str) -> Capture:
    np = _numpy()
    with zipfile.ZipFile(path) as z:
        record = json.loads(z.read("usbdaq.json"))
        count = len(record["metadata"]["channels"])
        columns = [np.frombuffer(z.read("analog-1-%d-1" % (i + 2)), dtype="<f4").astype(np.float64)
                   for i in range(count)]
    volts = columns[0] if record["metadata"].get("kind") != "log" else np.stack(columns, axis=1)
    return _from_record(record, volts, path)
