#!/usr/bin/python3
"""Runs every benchmark figure and prints one table: figure, value,
reference, ratio, spread, target, met?.

Every figure is measured against its reference in the same process, in
rounds: after a warm-up round, each round runs every case once, starting
with a different case each time (bench/harness.h, bench/python_bench.py).
A figure's value is the median over the rounds; its ratio is the median of
the per-round ratios, and the spread is their interquartile range (the
middle half of the rounds), so a loaded machine shows as a wide spread
rather than as a wrong figure.

usage: report.py BUILD_DIR [--quick]
"""
import json
import math
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def cpu_times():
    """(idle, total) jiffies summed over the machine's CPUs, and how many CPUs
    there are, from /proc/stat (idle counts iowait too); None elsewhere."""
    try:
        with open("/proc/stat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    fields = [int(v) for v in lines[0].split()[1:]]
    cpus = sum(1 for line in lines if re.match(r"cpu\d+ ", line))
    return fields[3] + fields[4], sum(fields[:8]), cpus


def idle_between(before, after):
    """How many CPUs were idle, on average, between two cpu_times()."""
    if before is None or after is None or after[1] == before[1]:
        return float("nan")
    return (after[0] - before[0]) / (after[1] - before[1]) * after[2]


class Idle:
    """Idle CPUs during the last benchmark process run, and over the whole run."""
    last = float("nan")
    start = cpu_times()


def run(cmd, env=None):
    before = cpu_times()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, timeout=1200)
    Idle.last = idle_between(before, cpu_times())
    return out.stdout, out.stderr


def idle_row(table, number, what):
    table.add(f"{number} idle CPUs while {what} ran (/proc/stat)", f"{Idle.last:.1f}",
              f"of {os.cpu_count()}", "-", "-", "-", None)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip().startswith("{")]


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
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.3g} us"
    return f"{seconds * 1e9:.3g} ns"


def median(values):
    return statistics.median(values)


def quartiles(values):
    """The first and third quartiles (both the value itself for one value)."""
    if len(values) < 2:
        return values[0], values[0]
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q3


def spread(values, fmt="{:.2f}"):
    """The middle half of the per-round values: from the first to the third
    quartile."""
    if len(values) < 2:
        return fmt.format(values[0])
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return (fmt + "-" + fmt).format(q1, q3)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, reference="-", ratio="-", spread="-", target="-", met=None):
        self.rows.append((figure, value, reference, ratio, spread, target,
                          "-" if met is None else ("yes" if met else "NO")))

    def print(self):
        head = ("figure", "value", "reference", "ratio", "spread", "target", "met?")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]

        def line(r):
            return "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


class Figure:
    """One figure's readings: cases[name][key] is a list with one value per round."""

    def __init__(self, data):
        self.data = data
        self.items = data["items"]
        self.cases = data["cases"]
        self.rounds = data["rounds"]

    def per_item(self, case, key="wall_s"):
        """Per-round values of `key` for one item (transaction, sample, byte)."""
        return [v / self.items for v in self.cases[case][key]]

    def own(self, case):
        return self.cases[case]["own"]

    def ratios(self, a, b, key="wall_s", own=False):
        x = self.own(a) if own else self.cases[a][key]
        y = self.own(b) if own else self.cases[b][key]
        return [p / q for p, q in zip(x, y)]

    def add_ratio(self, table, title, a, b, target_text, limit, fmt=duration, own=False,
                  reference_name=None, key="wall_s"):
        if own:
            va, vb = median(self.own(a)), median(self.own(b))
        else:
            va, vb = median(self.per_item(a, key)), median(self.per_item(b, key))
        ratios = self.ratios(a, b, key=key, own=own)
        r = median(ratios)
        table.add(title, fmt(va), f"{fmt(vb)} {reference_name or b}", f"{r:.2f}",
                  f"IQR {spread(ratios)}, {len(ratios)} rounds", target_text,
                  None if limit is None else r <= limit)
        return r


# --- in-process figures ---------------------------------------------------

def inprocess(build, table, rounds, runs):
    binary = os.path.join(build, "bench", "usbdaq_inprocess_bench")

    out, _ = run([binary, "series", str(rounds)])
    f = Figure(json_lines(out)[-1])
    per_sample = lambda s: f"{s * 1e9:.2f} ns/sample"
    f.add_ratio(table, "1 series path in-process: DAQ_ReadADCEx 1M samples from 512-byte reads into volts",
                "library", "bare-receive-decode", "-", None, fmt=per_sample,
                reference_name="bare receiver (queue check, 512-byte reads into one buffer, one decodeSeries)")
    f.add_ratio(table, "1 the same against the bare receiver's bytes alone (no decode)", "library",
                "bare-receive-bytes", "-", None, fmt=per_sample, reference_name="bare receiver, bytes only")

    conversion(binary, table, rounds, runs)


def conversion(binary, table, rounds, runs):
    """The conversion against its floor, in `runs` processes of `rounds`
    rounds each, for a spread over runs as well as over rounds: the machine
    and its load change from one process to the next. The kernel that
    replaces the division by a reciprocal and a fused correction is worth
    its place only if it is faster than the dividing kernel in every run at
    the lengths the library converts at once."""
    per_sample = lambda s: f"{s * 1e9:.2f} ns/sample"
    # The series path converts the whole samples of each 512-byte read as it
    # comes (170 of them at most), so the kernels are judged there, and at
    # 16k, in cache; at 1M a single call is bound by memory.
    for samples, size, short in ((1_000_000, "1M samples", "1M"),
                                 (16384, "16k samples (in cache: the arithmetic shows)", "16k"),
                                 (170, "170 samples (one 512-byte read's, as the series path converts)",
                                  "170")):
        figures = []
        for _ in range(runs):
            out, _ = run([binary, "conversion", str(samples), str(rounds)])
            figures.append(Figure(json_lines(out)[-1]))
        kernel = figures[0].data["chosen_kernel"]
        floor = "floor-vector" if "floor-vector" in figures[0].cases else "floor-plain"
        rows = [("decodeSeries", floor, f"conversion, {size}, decodeSeries ({kernel})",
                 "floor: sign-extend + one multiply, vectorised"),
                ("decodeSeries", "floor-plain", f"{short}: the same against the plain floor loop",
                 "floor: sign-extend + one multiply, plain loop")]
        if kernel != "portable":
            rows.append(("kernel-portable", f"kernel-{kernel}", f"{short}: portable kernel against the chosen one",
                         f"kernel-{kernel}"))
        if "kernel-avx2-fma" in figures[0].cases:
            rows.append(("kernel-avx2-fma", "kernel-avx2",
                         f"{short}: AVX2+FMA kernel against the AVX2 one that divides", "kernel-avx2 (divides)"))
        for a, b, title, reference_name in rows:
            per_run = [median(f.ratios(a, b)) for f in figures]
            pooled = [r for f in figures for r in f.ratios(a, b)]
            value = median([median(f.per_item(a)) for f in figures])
            ref = median([median(f.per_item(b)) for f in figures])
            fma = a == "kernel-avx2-fma" and samples < 1_000_000
            table.add(f"2 {title}", per_sample(value), f"{per_sample(ref)} {reference_name}",
                      f"{median(per_run):.2f}",
                      f"runs {', '.join(f'{r:.2f}' for r in per_run)}; IQR {spread(pooled)}, "
                      f"{runs} x {rounds} rounds",
                      "< 1.00 in every run and IQR" if fma else ("<= 1.50" if a == "decodeSeries" and b == floor
                                                          and samples == 1_000_000 else "-"),
                      max(per_run) < 1.0 and quartiles(pooled)[1] < 1.0 if fma else (median(per_run) <= 1.5 if a == "decodeSeries" and
                                                      b == floor and samples == 1_000_000 else None))


# --- pty figures ----------------------------------------------------------

class Sim:
    """usbdaq-sim on a fresh pseudo-terminal, stopped with SIGTERM."""

    def __init__(self, build, options):
        binary = os.path.join(build, "sim", "usbdaq-sim")
        self.proc = subprocess.Popen([binary, "--options", options], stdout=subprocess.PIPE,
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


# No time on the line per byte, no reply latency and no wait for a series'
# samples: the module program answers as fast as the pty carries bytes, so
# what is compared is the host's cost, not a modelled wire or acquisition.
FAST_MODULE = "latency=0 bytetime=off sampletime=off"


# What each client of the pty figures does while it waits (bench/pty_bench.cpp),
# and whether it should spin or sleep. The report checks the claim against
# the client's voluntary context switches: a spinning client makes none
# while it waits, a sleeping one about one per wait.
CLIENTS = {
    "library": ("the library: spins on FIONREAD", "spins"),
    "raw-fionread-spin": ("spins on ioctl(FIONREAD), then reads", "spins"),
    "raw-read-loop": ("non-blocking read() in a loop: sleeps in the pty's read path", "sleeps"),
    "raw-poll": ("blocks in poll(), then reads", "sleeps"),
}


def reference(case):
    return f"{case} ({CLIENTS[case][0]})" if case in CLIENTS else case


def waiting_rows(f, table, number, cases, per, scale=1, spin_limit=0.05):
    """Per client: its voluntary context switches per `per` (the turn's
    count over `scale` items), checked against what the client claims to
    do: a client that spins stays below `spin_limit`, one that sleeps makes
    at least ten times that; beside them the involuntary ones, which are the
    machine's load."""
    for case in cases:
        voluntary = [v * scale for v in f.per_item(case, "voluntary_switches")]
        involuntary = [v * scale for v in f.per_item(case, "involuntary_switches")]
        claim = CLIENTS[case][1]
        found = median(voluntary)
        met = found < spin_limit if claim == "spins" else found >= 10 * spin_limit
        limit = f"< {spin_limit:g}" if claim == "spins" else f">= {10 * spin_limit:g}"
        # On a machine with no CPU to spare the module program runs on the
        # client's CPU as soon as the request wakes it: the client is
        # preempted at its write and finds the reply waiting, so a client
        # that would sleep never waits, and there is nothing to check.
        if claim == "sleeps" and not met and median(involuntary) >= 10 * spin_limit:
            met, limit = None, f"{limit}; not seen: preempted, never waited"
        table.add(f"{number} {case}: voluntary context switches per {per}", f"{found:.2f}",
                  f"{median(involuntary):.2f} involuntary", CLIENTS[case][0],
                  spread(voluntary), f"{claim} ({limit})", met)


def cpu_rows(f, table, number, cases, per, fmt):
    """Per client: its own thread's CPU time (user and system) per item, beside
    the wall time per item of the same turns; their ratio is the share of the
    wall time the client ran, which the machine's load lowers for a client
    that spins (it is preempted) and its own sleeping lowers for one that
    sleeps."""
    for case in cases:
        cpu, wall = f.per_item(case, "thread_cpu_s"), f.per_item(case, "wall_s")
        busy = [c / w for c, w in zip(cpu, wall)]
        table.add(f"{number} {case}: own thread CPU per {per} (CLOCK_THREAD_CPUTIME_ID)", fmt(median(cpu)),
                  f"{fmt(median(wall))} wall (turn mean)", f"{median(busy):.2f} of wall",
                  spread(busy), "-", None)


def transactions(build, table, rounds):
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    # Many short turns: the machine's load changes in bursts, and short
    # turns spread each burst over all the cases.
    with Sim(build, FAST_MODULE) as sim:
        out, _ = run([bench, "transaction", sim.path, "20", str(rounds)])
    f = Figure(json_lines(out)[-1])
    us = lambda s: f"{s * 1e6:.1f} us"
    f.add_ratio(table, "3 DAQ_ReadADC through the pty (median of single calls)", "library",
                "raw-fionread-spin", "<= 1.05", 1.05, fmt=us, own=True,
                reference_name=reference("raw-fionread-spin"))
    for case in ("raw-read-loop", "raw-poll"):
        f.add_ratio(table, f"3 the same against {case}", "library", case, "-", None, fmt=us, own=True,
                    reference_name=reference(case))
    cases = ("library", "raw-fionread-spin", "raw-read-loop", "raw-poll")
    waiting_rows(f, table, 3, cases, "transaction")
    cpu_rows(f, table, 3, cases, "transaction", us)
    idle_row(table, 3, "the transactions")
    for case in cases:
        reads, writes = f.per_item(case, "reads"), f.per_item(case, "writes")
        table.add(f"3 {case}: read() and write() calls per transaction (ioctl not counted)", f"{median(reads):.1f} read",
                  f"{median(writes):.1f} write", "-", spread(reads, "{:.1f}") + " read", "-", None)


def reply_timing(build, table, rounds):
    """The virtual module keeps the reply latency it is given: one module per
    latency, all at once, each asked by a raw client spinning on FIONREAD in
    the same rounds; the round trip at each latency less the one at latency
    0, against that latency."""
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    latencies = ("0", "0.05", "0.2", "1")
    sims = [Sim(build, f"latency={latency} bytetime=off sampletime=off") for latency in latencies]
    try:
        out, _ = run([bench, "reply-timing", "20", str(rounds)] + [sim.path for sim in sims])
    finally:
        for sim in sims:
            sim.stop()
    f = Figure(json_lines(out)[-1])
    found = {latency: f.own(sim.path) for latency, sim in zip(latencies, sims)}
    us = lambda s: f"{s * 1e6:.1f} us"
    table.add("6 virtual module: round trip at latency=0 (raw FIONREAD client, median of 20)",
              us(median(found["0"])), "-", "-", spread([v * 1e6 for v in found["0"]], "{:.1f}") + " us",
              "-", None)
    for latency in latencies[1:]:
        added = [v - b for v, b in zip(found[latency], found["0"])]
        wanted = float(latency) * 1e-3
        table.add(f"6 the same at latency={latency} ms, less the round trip at 0 in its round",
                  us(median(added)), f"{us(wanted)} latency asked", f"{median(added) / wanted:.2f}",
                  f"IQR {spread([a / wanted for a in added])}, {len(added)} rounds", "-", None)


def callgrind_counts(path, callees):
    """Total Ir, and the calls made to the functions named in `callees`,
    from a callgrind output file (names are given once, then by number)."""
    names, total, calls, target = {}, 0, 0, None
    with open(path) as f:
        for line in f:
            found = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line)
            if found:
                if found.group(2):
                    names[found.group(1)] = found.group(2).strip()
                if line.startswith("cfn="):
                    target = names.get(found.group(1), "")
                continue
            if line.startswith("calls=") and target in callees:
                calls += int(line.split("=")[1].split()[0])
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    return total, calls


def callgrind(build, table, quick):
    """Heap allocations per call, without valgrind (the bench counts every
    operator new of its process). Then the user-space instructions per
    DAQ_ReadADC, counted by callgrind inside the call only. A call's count
    grows with the times its spinning wait finds the queue empty, and how
    many that is depends on how long the reply takes beside a program that
    valgrind slows many times over. So each run is one point: its queue
    checks (FIONREAD calls) per call and its instructions per call; runs at
    several module latencies give points at several counts, and a line
    through them (least squares) splits a call into a fixed part and a cost
    per check. The points are printed; no figure is given for a count of
    checks that no run made."""
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    calls = 300 if quick else 2000
    with Sim(build, FAST_MODULE) as sim:
        out, _ = run([bench, "calls", sim.path, str(calls)])
    counted = json_lines(out)[-1]
    allocations = counted["allocations_per_call"]
    table.add("4 heap allocations per DAQ_ReadADC (every operator new of the process)",
              f"{allocations:.3f}", f"{counted['reads_per_call']:.1f} read(), "
              f"{counted['writes_per_call']:.1f} write() per call", "-", f"{calls} calls", "0",
              allocations == 0)
    # The longest snapshot: 64 analog records (and every line and counter).
    with Sim(build, FAST_MODULE + " channels=64") as sim:
        out, _ = run([bench, "snapshot-calls", sim.path, str(calls)])
    counted = json_lines(out)[-1]
    allocations = counted["allocations_per_call"]
    table.add(f"4 heap allocations per DAQ_ReadAll ({counted['analog_records']} analog records)",
              f"{allocations:.3f}", "the same counter", "-", f"{calls} calls", "0", allocations == 0)
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        table.add("4 user-space instructions per DAQ_ReadADC (callgrind)", "valgrind missing")
        return
    repeats = 2 if quick else 3
    latencies = ("0", "0.05", "0.2")
    points = {latency: [] for latency in latencies}
    for _ in range(repeats):
        for latency in latencies:
            with Sim(build, f"latency={latency} bytetime=off") as sim, \
                    tempfile.TemporaryDirectory() as tmp:
                out_file = os.path.join(tmp, "callgrind.out")
                run([valgrind, "--tool=callgrind", f"--callgrind-out-file={out_file}",
                     "--toggle-collect=DAQ_ReadADC", bench, "calls", sim.path, str(calls)])
                # A queue check is one FIONREAD (or, in builds before it, one poll).
                total, checks = callgrind_counts(out_file, {"ioctl", "poll", "__poll"})
                points[latency].append((checks / calls, total / calls))
    every = [p for latency in latencies for p in points[latency]]
    xs, ys = [x for x, _ in every], [y for _, y in every]
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mean_x) ** 2 for x in xs)
    per_check = sum((x - mean_x) * (y - mean_y) for x, y in every) / sxx if sxx else float("nan")
    fixed = mean_y - per_check * mean_x
    worst = max(abs(y - (fixed + per_check * x)) for x, y in every)
    at_zero = [y for _, y in points["0"]]
    checks_zero = [x for x, _ in points["0"]]
    table.add("4 user-space instructions per DAQ_ReadADC (callgrind, latency 0, as observed)",
              f"{median(at_zero):.0f} instr", f"at {median(checks_zero):.1f} queue checks per call",
              f"{median(at_zero) / 800:.2f} of 800",
              spread(at_zero, "{:.0f}") + f" instr, {spread(checks_zero, '{:.1f}')} checks, {repeats} runs",
              "< 800", median(at_zero) < 800)
    table.add("4 the same split: fixed part + cost per queue check (least squares)",
              f"{fixed:.0f} + {per_check:.0f} per check", f"{len(every)} points, "
              f"{min(xs):.1f} to {max(xs):.1f} checks per call", "-",
              f"largest residual {worst:.0f} instr", "-", None)
    for latency in latencies:
        listed = ", ".join(f"{x:.1f} checks: {y:.0f}" for x, y in points[latency])
        table.add(f"4 points at latency={latency} (checks per call: instructions per call)", listed,
                  "-", "-", f"{repeats} runs", "-", None)


def series(build, table, rounds):
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    samples = 1_000_000
    with Sim(build, FAST_MODULE) as sim:
        out, _ = run([bench, "series", sim.path, str(samples), str(rounds)])
    f = Figure(json_lines(out)[-1])
    ns = lambda s: f"{s * 1e9:.1f} ns/sample"
    f.add_ratio(table, "5 DAQ_ReadADCEx 1M samples through the pty (time per sample)", "library",
                "raw-fionread-spin", "<= 1.25 (>= 0.80 of raw's speed)", 1.25, fmt=ns,
                reference_name=reference("raw-fionread-spin"))
    for case in ("raw-read-loop", "raw-poll"):
        f.add_ratio(table, f"5 the same against {case}", "library", case, "-", None, fmt=ns,
                    reference_name=reference(case))
    cases = ("library", "raw-fionread-spin", "raw-read-loop", "raw-poll")
    # A series takes some 5900 reads of 512 bytes; a client that sleeps for
    # its bytes sleeps hundreds of times, one that spins a few at most.
    waiting_rows(f, table, 5, cases, "series", scale=samples, spin_limit=10)
    cpu_rows(f, table, 5, cases, "sample", ns)
    idle_row(table, 5, "the series")


# The virtual module as it starts: replies 0.2 ms after their request, every
# byte ten bit times at 115200 baud, a series' samples at their sample rate.
DEFAULT_MODULE = "latency=0.2 bytetime=on sampletime=on"
LINE_BAUD = 115200


def spin_cost(build, table, rounds):
    """What the spinning wait costs in CPU where the module takes its time:
    the same transactions and a short series at the virtual module's default
    timing, the library against a client that blocks in poll(), each
    client's own thread CPU; and what that comes to for a long series on a
    real module, whose bytes take ten bit times each at 115200 baud."""
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    us = lambda s: f"{s * 1e6:.1f} us"
    with Sim(build, DEFAULT_MODULE) as sim:
        out, _ = run([bench, "transaction", sim.path, "20", str(rounds)])
    f = Figure(json_lines(out)[-1])
    cpu = {c: f.per_item(c, "thread_cpu_s") for c in ("library", "raw-poll")}
    wall = {c: f.per_item(c, "wall_s") for c in ("library", "raw-poll")}
    ratios = [a / b for a, b in zip(cpu["library"], cpu["raw-poll"])]
    table.add("9 spin-wait CPU per DAQ_ReadADC at the module's default timing (own thread CPU)",
              us(median(cpu["library"])), f"{us(median(cpu['raw-poll']))} raw-poll (blocks in poll())",
              f"{median(ratios):.1f}", f"IQR {spread(ratios, '{:.1f}')}, {len(ratios)} rounds", "-", None)
    f.add_ratio(table, "9 the latency it buys: the same transactions' wall time (median of single calls)",
                "library", "raw-poll", "-", None, fmt=us, own=True, reference_name=reference("raw-poll"))
    idle_row(table, 9, "the default-timing transactions")
    samples = 2000
    with Sim(build, DEFAULT_MODULE) as sim:
        out, _ = run([bench, "series", sim.path, str(samples), str(max(2, rounds // 10))])
    f = Figure(json_lines(out)[-1])
    ms = lambda s: f"{s * 1e3:.1f} ms"
    busy = {}
    for case in ("library", "raw-poll"):
        cpu = f.cases[case]["thread_cpu_s"]
        wall = f.cases[case]["wall_s"]
        busy[case] = [c / w for c, w in zip(cpu, wall)]
        table.add(f"9 a {samples}-sample series at default timing, {case}: own thread CPU",
                  ms(median(cpu)), f"{ms(median(wall))} wall", f"{median(busy[case]):.2f} of wall",
                  spread(busy[case]), "-", None)
    # A series' bytes on the wire: three per sample, ten bit times each.
    seconds = 1_000_000 * 3 * 10 / LINE_BAUD
    table.add(f"9 estimate: 1M-sample series at {LINE_BAUD} baud on a module, CPU the library spends",
              duration(seconds * median(busy["library"])), f"{duration(seconds)} on the wire (3 bytes x 10 bits"
              " per sample)", f"{median(busy['library']):.2f} of a core",
              "from the busy share above", "-", None)


def peak_kib(stderr):
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    if not found:
        raise RuntimeError("no peak memory in /usr/bin/time output")
    return int(found.group(1))


def scale(build, table, rounds, quick):
    bench = os.path.join(build, "bench", "usbdaq_pty_bench")
    sizes = [10_000, 100_000, 1_000_000, 4_000_000]
    found = {n: [] for n in [0] + sizes}
    order = list(found)
    with Sim(build, FAST_MODULE) as sim:
        # Each run is its own process, for its own peak memory; the sizes take
        # turns in rotating order like every other figure's cases.
        for r in range(rounds + 1):
            for k in range(len(order)):
                n = order[(r + k) % len(order)]
                out, err = run(["/usr/bin/time", "-v", bench, "scale", sim.path, str(n)])
                if r:
                    result = json_lines(out)[-1]
                    found[n].append((result["seconds"], result["cpu_s"], peak_kib(err) * 1024))
    base_peaks = [p for _, _, p in found[0]]
    baseline = median(base_peaks)
    base_spread = max(base_peaks) - min(base_peaks)
    table.add("6 scale: baseline peak memory (an empty series read)", si(baseline, "B"),
              f"{si(base_spread, 'B')} spread", "-", f"{len(base_peaks)} runs", "-", None)
    previous = None
    for n in sizes:
        seconds = median([s for s, _, _ in found[n]])
        cpu = median([c for _, c, _ in found[n]])
        if previous is None:
            growth, met = "-", None
        else:
            # Local growth exponent: 1 for linear time, 2 for quadratic.
            growth = math.log(seconds / previous[1]) / math.log(n / previous[0])
            met = growth <= 1.2
            growth = f"{growth:.2f} exponent"
        table.add(f"6 scale {n:,} samples: time (module without per-sample wait)",
                  duration(seconds), f"{seconds / n * 1e9:.0f} ns/sample wall, "
                  f"{cpu / n * 1e9:.0f} ns/sample CPU", growth,
                  spread([s / n * 1e9 for s, _, _ in found[n]], "{:.0f}") + " ns/sample",
                  "linear (exponent <= 1.2)", met)
        # The goal: the caller's doubles and a small fixed buffer, nothing that
        # grows with the series beyond them.
        grown = [p - baseline for _, _, p in found[n]]
        doubles = 8 * n
        ratios = [g / doubles for g in grown]
        judged = doubles > 4 * base_spread
        table.add(f"6 scale {n:,} samples: peak memory above baseline (/usr/bin/time -v)",
                  si(median(grown), "B"), si(doubles, "B") + " caller's doubles",
                  f"{median(ratios):.2f}", spread(ratios),
                  "<= 1.05" if judged else "below the spread", median(ratios) <= 1.05 if judged else None)
        previous = (n, seconds)


def python_figures(build, table, rounds, quick):
    library = os.path.join(build, "libusbdaq.so")
    with Sim(build, FAST_MODULE) as sim:
        out, _ = run(["/usr/bin/python3", os.path.join(HERE, "python_bench.py"), library, sim.path,
                      "20", ",".join(str(n) for n, _ in SERIES_LENGTHS), str(rounds)])
    figures = {d["figure"]: Figure(d) for d in json_lines(out)}
    us = lambda s: f"{s * 1e6:.1f} us"
    f = figures["python-call"]
    f.add_ratio(table, "7 Python read_adc, package (mean per call)", "package", "ctypes", "-", None,
                fmt=us, reference_name="bare ctypes")
    f.add_ratio(table, "7 Python read_adc, package interruptible=False (no hand-over)", "package-direct",
                "ctypes", "-", None, fmt=us, reference_name="bare ctypes")
    f.add_ratio(table, "7 Python read_adc, package against pyserial", "package", "pyserial", "-", None,
                fmt=us)
    for case in ("package", "package-direct", "ctypes", "pyserial"):
        cpu, wall = f.per_item(case, "cpu_s"), f.per_item(case, "wall_s")
        busy = [c / w for c, w in zip(cpu, wall)]
        # The process's CPU: the package's call may run on its worker thread.
        table.add(f"7 Python per call, {case}: process CPU", us(median(cpu)), f"{us(median(wall))} wall",
                  f"{median(busy):.2f} of wall", spread(busy), "-", None)
    ms = lambda s: f"{s * 1e3:.3g} ms"
    for samples, name in SERIES_LENGTHS:
        f = figures[f"python-series-{samples}"]
        per_call = f.items / samples  # series per turn
        whole = lambda s, n=samples: ms(s * n)
        f.add_ratio(table, f"7 Python {name} series, package (one series)", "package", "ctypes", "-", None,
                    fmt=whole, reference_name="bare ctypes")
        f.add_ratio(table, f"7 Python {name} series, package against pyserial + numpy", "package",
                    "pyserial-numpy", "-", None, fmt=whole)
        for case in ("package", "ctypes", "pyserial-numpy"):
            cpu, wall = f.cases[case]["cpu_s"], f.cases[case]["wall_s"]
            busy = [c / w for c, w in zip(cpu, wall)]
            table.add(f"7 Python {name} series, {case}: process CPU per series", ms(median(cpu) / per_call),
                      f"{ms(median(wall) / per_call)} wall", f"{median(busy):.2f} of wall", spread(busy), "-", None)


SERIES_LENGTHS = ((1000, "1k"), (65536, "64k"), (1_000_000, "1M"))


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    table = Table()
    print(f"load average before: {os.getloadavg()[0]:.1f}", flush=True)
    Idle.start = cpu_times()
    inprocess(build, table, 5 if quick else 15, 2 if quick else 5)
    transactions(build, table, 40 if quick else 150)
    reply_timing(build, table, 10 if quick else 30)
    spin_cost(build, table, 10 if quick else 30)
    callgrind(build, table, quick)
    series(build, table, 5 if quick else 15)
    scale(build, table, 3 if quick else 5, quick)
    python_figures(build, table, 5 if quick else 15, quick)
    print(f"load average after: {os.getloadavg()[0]:.1f}")
    print(f"idle CPUs during the run (/proc/stat): {idle_between(Idle.start, cpu_times()):.1f} of {os.cpu_count()}")
    table.print()
    goals = [r for r in table.rows if r[6] != "-"]
    met = [r for r in goals if r[6] == "yes"]
    print(f"\ngoals met: {len(met)} of {len(goals)}")
    for r in goals:
        if r[6] != "yes":
            print(f"  not met: {r[0]}: {r[3]} against {r[5]}")


if __name__ == "__main__":
    main()
