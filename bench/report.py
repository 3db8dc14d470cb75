#!/usr/bin/python3
"""Runs every benchmark figure and prints one table: figure, value, reference,
ratio, target, met?. Each figure is a ratio of two things measured side by
side in the same run, so the table holds on a loaded machine.

usage: report.py BUILD_DIR [--quick]
"""
import json
import math
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, env=None):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, timeout=600)
    return out.stdout, out.stderr


def last_json(text):
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no figures in output:\n" + text)


def si(value, unit):
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= factor:
            return f"{value / factor:.3g} {prefix}{unit}"
    return f"{value:.3g} {unit}"


def duration(seconds):
    if seconds >= 1:
        return f"{seconds:.3g} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} us"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, reference, ratio, target, met):
        self.rows.append((figure, value, reference, ratio, target,
                          "-" if met is None else ("yes" if met else "NO")))

    def print(self):
        head = ("figure", "value", "reference", "ratio", "target", "met?")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        def line(r):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def inprocess(build, table, quick):
    binary = os.path.join(build, "bench", "usbdaq_inprocess_bench")
    reps = "3" if quick else "9"
    out, _ = run([binary, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
                  "--benchmark_enable_random_interleaving=true",
                  "--benchmark_report_aggregates_only=true"])
    data = json.loads(out)
    medians = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}

    parse, copy = medians.get("ParseSeriesFrame"), medians.get("MemcpySeriesFrame")
    if parse and copy:
        ratio = parse["bytes_per_second"] / copy["bytes_per_second"]
        table.add("1 reply parsing, 1M-sample frame in 512-byte chunks",
                  si(parse["bytes_per_second"], "B/s"), si(copy["bytes_per_second"], "B/s") + " memcpy",
                  f"{ratio:.2f}", ">= 0.50 of memcpy", ratio >= 0.5)

    decode, extend = medians.get("DecodeSeries"), medians.get("SignExtendSeries")
    if decode and extend:
        exact = data["context"].get("bit_exact") == "yes"
        ratio = decode["real_time"] / extend["real_time"]
        table.add("2 sample conversion, 1M samples to volts",
                  f"{decode['real_time']:.0f} us", f"{extend['real_time']:.0f} us sign-extend",
                  f"{ratio:.2f}x time", "<= 2x, bit-exact", ratio <= 2.0 and exact)
        table.add("2 bit-exact with sampleToVolts, all 2^24 samples",
                  "yes" if exact else "NO", "-", "-", "identical bits", exact)


class Sim:
    """usbdaq-sim on a fresh pseudo-terminal, stopped with SIGTERM."""

    def __init__(self, build, options):
        binary = os.path.join(build, "sim", "usbdaq-sim")
        self.proc = subprocess.Popen([binary] + options, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.path = None
        deadline = time.monotonic() + 10
        while self.path is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                line = self.proc.stdout.readline()
                if not line:
                    break
                found = re.search(r"/dev/pts/\d+", line)
                if found:
                    self.path = found.group(0)
        if self.path is None:
            self.stop()
            raise RuntimeError("usbdaq-sim did not print its pty path")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# No time on the line per byte and no reply latency: the module program
# answers as fast as the pty carries bytes, so that what is compared is the
# library's own cost, not a modelled wire that would hide it.
SIM_OPTIONS = ["--options", "latency=0 bytetime=off"]


def pty_figures(build, table, quick):
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    with Sim(build, SIM_OPTIONS) as sim:
        # Small blocks of each, alternating, so that a change in the
        # machine's load falls on both sides alike.
        out, _ = run([bench, "transaction", sim.path, "50", "40" if quick else "200"])
        t = last_json(out)
        ratio = t["library_us"] / t["raw_us"]
        table.add("3 DAQ_ReadADC through the pty (median of one)", f"{t['library_us']:.1f} us",
                  f"{t['raw_us']:.1f} us raw round trip", f"{ratio:.2f}",
                  "<= 1.10 (adds <= 10%)", ratio <= 1.10)
        table.add("3 the same, 10th and 90th percentile",
                  f"{t['library_p10_us']:.1f} / {t['library_p90_us']:.1f} us",
                  f"{t['raw_p10_us']:.1f} / {t['raw_p90_us']:.1f} us raw",
                  f"{t['library_p10_us'] / t['raw_p10_us']:.2f} / {t['library_p90_us'] / t['raw_p90_us']:.2f}",
                  "-", None)

        out, _ = run([bench, "series", sim.path, "1000000", "3" if quick else "7"])
        s = last_json(out)
        frame = s["frame_bytes"]
        library_rate, raw_rate = frame / s["library_s"], frame / s["raw_s"]
        ratio = library_rate / raw_rate
        table.add("4 DAQ_ReadADCEx 1M samples through the pty", si(library_rate, "B/s"),
                  si(raw_rate, "B/s") + " raw", f"{ratio:.2f}", ">= 0.80 of raw", ratio >= 0.8)
        # The module takes a while to acquire the samples before its first
        # byte; without that share the transfer itself is compared.
        first = s["raw_first_byte_s"]
        library_move, raw_move = frame / (s["library_s"] - first), frame / (s["raw_s"] - first)
        table.add(f"4 the same, transfer only (module's {first * 1e3:.0f} ms to first byte left out)",
                  si(library_move, "B/s"), si(raw_move, "B/s") + " raw", f"{library_move / raw_move:.2f}",
                  ">= 0.80 of raw", library_move / raw_move >= 0.8)

        # The library and the pyserial script take turns on the same module.
        library_us, python_us = [], []
        for _ in range(3 if quick else 7):
            out, _ = run([bench, "transaction", sim.path, "50", "20"])
            library_us.append(last_json(out)["library_us"])
            out, _ = run(["/usr/bin/python3", os.path.join(HERE, "pyserial_readadc.py"), sim.path,
                          "1000", "1"])
            python_us.append(last_json(out)["median_us"])
        lib, py = statistics.median(library_us), statistics.median(python_us)
        table.add("5 pyserial DAQ_ReadADC alternative (median of one)",
                  si(1e6 / lib, "tx/s") + f" library ({lib:.1f} us)",
                  si(1e6 / py, "tx/s") + f" pyserial ({py:.1f} us)",
                  f"{py / lib:.2f}x speed-up", "report", None)


def peak_kib(stderr):
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    if not found:
        raise RuntimeError("no peak memory in /usr/bin/time output")
    return int(found.group(1))


def scale_figures(build, table, quick):
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    sizes = [10_000, 100_000, 1_000_000] + ([] if quick else [5_000_000])
    with Sim(build, SIM_OPTIONS) as sim:
        def runs(samples, times):
            found = []
            for _ in range(times):
                out, err = run(["/usr/bin/time", "-v", bench, "scale", sim.path, str(samples)])
                found.append((last_json(out)["seconds"], peak_kib(err)))
            return found

        def measure(samples):
            # The median of three runs, for time and for peak memory alike.
            found = runs(samples, 3)
            return sorted(r[0] for r in found)[1], sorted(r[1] for r in found)[1]

        # The baseline's own run-to-run spread is the resolution of the
        # memory figures: a series smaller than that cannot be judged.
        base_peaks = sorted(peak for _, peak in runs(0, 5))
        baseline = base_peaks[2]
        spread = (base_peaks[-1] - base_peaks[0]) * 1024
        results = [(n, *measure(n)) for n in sizes]
        previous = None
        for n, seconds, peak in results:
            needed = 13 + 3 * n + 8 * n  # the reply frame plus the caller's doubles
            grown = (peak - baseline) * 1024
            ratio = grown / needed
            if previous is None:
                growth, met = "-", None
            else:
                # Local growth exponent: 1 for linear time, 2 for quadratic.
                exponent = math.log(seconds / previous[1]) / math.log(n / previous[0])
                growth, met = f"{exponent:.2f} growth exponent", exponent <= 1.2
            table.add(f"6 scale {n:,} samples: time", duration(seconds),
                      f"{seconds / n * 1e9:.0f} ns/sample", growth, "linear (exponent <= 1.2)", met)
            judged = needed > spread
            table.add(f"6 scale {n:,} samples: peak memory",
                      f"{si(peak * 1024, 'B')} peak, {si(max(grown, 0), 'B')} above baseline",
                      si(needed, "B") + " frame+doubles", f"{ratio:.2f}" if judged else "-",
                      "<= 1.50" if judged else f"below the {si(spread, 'B')} spread",
                      ratio <= 1.5 if judged else None)
            previous = (n, seconds)
        table.add("6 scale: baseline peak memory (empty series read)", si(baseline * 1024, "B"),
                  f"{si(spread, 'B')} spread over 5 runs", "-", "-", None)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    table = Table()
    inprocess(build, table, quick)
    pty_figures(build, table, quick)
    scale_figures(build, table, quick)
    table.print()


if __name__ == "__main__":
    main()
