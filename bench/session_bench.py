#!/usr/bin/env python3
"""What `usbdaq record` costs a program, and how faithfully `usbdaq replay`
keeps the recorded timing, in one run on one usbdaq-sim.

    bench/session_bench.py [BUILD_DIR] [--calls N] [--rounds R]

Recorder: the same program (N one-sample reads through the Python package)
runs straight on the virtual module's pseudo-terminal and through the
recorder, in alternating rounds; each round's median time per transaction is
taken, and the medians of the rounds are compared (recorded / straight) with
the microseconds the recorder adds.

Replay: a session recorded with every one-sample read answered 20 ms late
(fault=delay:20) and one without a fault are replayed with a second recorder
watching the replay, so both sides are timed by the same recorder: the reply
times (request's last byte to the reply's last byte) of the recording and of
its replay are compared, at --speed 1 and --speed 2.

Figures are printed, never judged.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

PROGRAM = r"""
import sys, time, usbdaq
n = int(sys.argv[1])
with usbdaq.open() as daq:
    daq.set_adc_conf(3, True, 1)
    daq.read_adc(3)
    times = []
    for _ in range(n):
        t = time.perf_counter_ns()
        daq.read_adc(3)
        times.append(time.perf_counter_ns() - t)
times.sort()
print(times[len(times) // 2] / 1000)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "tool", "usbdaq")
    sim = os.path.join(build, "sim", "usbdaq-sim")
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    env.update(USBDAQ_LIBRARY=os.path.join(build, "libusbdaq.so"),
               PYTHONPATH=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    python = "/usr/bin/python3"

    served = subprocess.Popen([sim, "--exit-with-parent", str(os.getpid())], stdout=subprocess.PIPE, text=True)
    tty = served.stdout.readline().strip()
    program = [python, "-c", PROGRAM, str(args.calls)]
    straight, recorded = [], []
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "bench.trace")
        for _ in range(args.rounds):
            straight.append(float(subprocess.run(program, env=dict(env, USBDAQ_DEVICE=tty), capture_output=True,
                                                 text=True, check=True).stdout))
            recorded.append(float(subprocess.run([tool, "--device", tty, "record", "-o", trace, "--", *program],
                                                 env=env, capture_output=True, text=True, check=True).stdout))
        served.terminate()
        served.wait()
        s, r = statistics.median(straight), statistics.median(recorded)
        print(f"recorder: {args.calls} one-sample reads a round, {args.rounds} rounds, median of the rounds' medians")
        print(f"  straight on usbdaq-sim  {s:8.1f} us a transaction (rounds {min(straight):.1f}..{max(straight):.1f})")
        print(f"  through usbdaq record   {r:8.1f} us a transaction (rounds {min(recorded):.1f}..{max(recorded):.1f})")
        print(f"  ratio {r / s:.3f}, {r - s:+.1f} us a transaction")

        def reply_times(path):
            shown = json.loads(subprocess.run([tool, "--json", "trace", "show", path], env=env,
                                              capture_output=True, text=True, check=True).stdout)
            return [e["reply_ms"] for e in shown["events"]
                    if e["event"] == "request" and e["request"].startswith("ReadADC channel") and e["reply"]]

        calls = str(min(args.calls, 200))
        print(f"replay: {calls} one-sample reads, reply times as a recorder sees them")
        for faults in ("", "fault=delay:20@ReadADC"):
            first = os.path.join(tmp, "first.trace")
            options = ["--sim-options", faults] if faults else ["--sim"]
            subprocess.run([tool, *options, "record", "-o", first, "--", python, "-c", PROGRAM, calls], env=env,
                           capture_output=True, check=True)
            before = reply_times(first)
            for speed in ("1", "2"):
                again = os.path.join(tmp, "again.trace")
                subprocess.run([tool, "replay", first, "--speed", speed, "--", tool, "record", "-o", again, "--",
                                python, "-c", PROGRAM, calls], env=env, capture_output=True, check=True)
                after = reply_times(again)
                wanted = [b / float(speed) for b in before]
                errors = sorted(abs(a - w) for a, w in zip(after, wanted))
                print(f"  {faults or 'no fault':24} --speed {speed}: recorded median {statistics.median(before):7.3f} ms, "
                      f"replayed {statistics.median(after):7.3f} ms (wanted {statistics.median(wanted):7.3f}); "
                      f"|replayed - wanted| median {statistics.median(errors):.3f} ms, "
                      f"95th {errors[int(len(errors) * 0.95)]:.3f} ms")


if __name__ == "__main__":
    sys.exit(main())
