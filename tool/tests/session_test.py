#!/usr/bin/env python3
"""usbdaq record, replay and trace show, run as a user runs them: a program
recorded against the virtual module with its faults, then replayed from the
trace without it, must print the same to the last bit and exit the same; a
program that writes one other byte is stopped at that request.

Usage: session_test.py USBDAQ_BINARY LIBUSBDAQ [unittest arguments]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
LIBRARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
TRACES = os.path.join(HERE, "..", "..", "tests", "traces")
PYTHON = "/usr/bin/python3"
TIMEOUT = 90

EXIT_USAGE = 2
EXIT_DIVERGED = 4    # tool/failure.h's kExitDiverged
EXIT_TIMEOUT = 15
EXIT_LINK_LOST = 114


def env():
    clean = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    clean.update(USBDAQ_LIBRARY=LIBRARY, PYTHONPATH=os.path.join(HERE, "..", "..", "python"))
    return clean


def python_command():
    """The Python that runs a program against LIBRARY. A sanitized build's
    library needs its sanitizer's runtime loaded before the interpreter's own
    libraries, and the interpreter's leaks at exit are not the library's."""
    needed = subprocess.run(["ldd", LIBRARY], capture_output=True, text=True).stdout
    runtimes = [line.split("=>")[1].split()[0] for line in needed.splitlines()
                if "=>" in line and ("libasan" in line or "libubsan" in line)]
    if not runtimes:
        return [PYTHON]
    options = os.environ.get("ASAN_OPTIONS", "")
    return ["env", "LD_PRELOAD=" + ":".join(runtimes), "ASAN_OPTIONS=" + options + ":detect_leaks=0", PYTHON]


def tool(*args, cwd=None):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env(), timeout=TIMEOUT, cwd=cwd)


def shown(path):
    """The trace's events as trace show --json gives them."""
    p = tool("--json", "trace", "show", path)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)["events"]


def requests(events, name):
    return [e for e in events if e["event"] == "request" and e["request"].startswith(name)]


# A program run on the virtual module with one fault class, and how its trace shows that the fault
# happened: each class as a user meets it.
RUNS = [
    # 5150 ms: the late reply comes half-way through the close handshake's second ping window, not at
    # the edge of its first, where a loaded machine could put it on either side.
    ("late reply", "fault=late:5150@ReadADC#2", ["--json", "read", "3", "5"], EXIT_TIMEOUT,
     lambda ev: any(e["late"] and e["reply_ms"] > 5000 for e in requests(ev, "ReadADC channel 5"))),
    ("lost echo", "fault=silence@SetADCConf#2", ["read", "1", "2", "3"], EXIT_TIMEOUT,
     lambda ev: requests(ev, "SetADCConf channel 2")[0]["reply"] is None),
    ("module answering only at 57600", "baud=57600", ["--json", "snapshot"], 0,
     lambda ev: [e["baud"] for e in ev if e["event"] == "baud"][-1] == 57600
     and not requests(ev, "Ping")[0]["reply"]),
    ("vanish mid-series", "fault=vanish@ReadADCEx#2",
     ["capture", "3", "-n", "300", "--block", "100", "--period", "100", "-o", "-"], EXIT_LINK_LOST,
     lambda ev: ev[-2]["event"] == "gone" if ev[-1]["event"] == "exit" else False),
]


class RecordReplay(unittest.TestCase):
    def test_a_recorded_run_replays_to_the_same_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            def one(run):
                name, faults, args, status, _ = run
                trace = os.path.join(tmp, name.replace(" ", "-") + ".trace")
                recorded = tool("--sim-options", faults, "record", "-o", trace, "--", TOOL, *args)
                replayed = tool("replay", trace, "--", TOOL, *args)
                return recorded, replayed, shown(trace)

            # One after another: a program that waits for its module spins on a core, and a program
            # kept from running past its own time limits (a ping window is 100 ms) would do another
            # thing in its replay than in its recording.
            results = [one(run) for run in RUNS]
        for (name, _, args, status, fault_shows), (recorded, replayed, events) in zip(RUNS, results):
            with self.subTest(name):
                self.assertEqual(recorded.returncode, status, (recorded.stdout, recorded.stderr, events))
                self.assertTrue(fault_shows(events), f"the trace of {name} does not show it: {events}")
                self.assertEqual(replayed.stdout, recorded.stdout)
                self.assertEqual(replayed.stderr, recorded.stderr)
                self.assertEqual(replayed.returncode, recorded.returncode)
                self.assertTrue(recorded.stdout or recorded.stderr)

    def test_one_different_byte_is_caught_at_its_request(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "read3.trace")
            self.assertEqual(tool("--sim", "record", "-o", trace, "--", TOOL, "read", "3").returncode, 0)
            # read 4 configures channel 4: SetADCConf AA 03 13 <channel> <0x80 | gain>, one byte apart.
            p = tool("replay", trace, "--", TOOL, "read", "4")
            self.assertEqual(p.returncode, EXIT_DIVERGED, p.stderr)
            lines = p.stderr.splitlines()
            self.assertRegex(lines[-1], r"^usbdaq: replay diverged at request 2 of 5, [0-9.]+ s into the replay "
                             r"\(recorded at [0-9.]+ s\): the trace has AA 03 13 03 81 \(SetADCConf channel 3 on "
                             r"gain 1\), the program wrote AA 03 13 04 81 \(SetADCConf channel 4 on gain 1\)$")
            # The program, its tty hung up, said why it failed before the replay's line.
            self.assertNotIn("replay diverged", "\n".join(lines[:-1]))

            # A program that ends before the trace does leaves it too.
            short = tool("replay", trace, "--", TOOL, "list")
            self.assertEqual(short.returncode, EXIT_DIVERGED, short.stderr)
            self.assertRegex(short.stderr, r"replay diverged at request 1 of 5: the program ended \(status 0\) "
                             r"[0-9.]+ s into the replay without writing it")
            self.assertEqual(tool("replay", trace, "--", TOOL, "read", "3").returncode, 0)

    def test_a_request_at_another_rate_gets_nothing(self):
        # The recorded ping went out at 115200 after the line had been at 57600; a program that
        # pings at 57600 (the pty's first rate) hears nothing.
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "rate.trace")
            with open(trace, "w") as f:
                f.write("usbdaq-trace 1\nstart 2026-01-01T00:00:00.000Z\ndevice /dev/ttyUSB0\n"
                        "recorder hand\n0.000 baud 57600\n0.100 baud 115200\n1.000 host AA 01 03\n"
                        "2.000 module AA 00 00 01 03\n")
            p = tool("replay", trace, "--", TOOL, "--timeout", "30", "info")
        self.assertEqual(p.returncode, EXIT_DIVERGED, p.stderr)
        # Answered, the program would have gone on to its next request instead of pinging again.
        # The pings at 57600 got nothing; the handshake's search then pinged at 115200 after its first
        # 5 s and was answered, and the program went on to configure a channel. Answered at 57600, it
        # would have been there at once.
        m = re.search(r"after the trace's last request \(1\), ([0-9.]+) s into the replay: the trace has nothing "
                      r"more, the program wrote AA 03 13 00 81 \(SetADCConf channel 0 on gain 1\)", p.stderr)
        self.assertTrue(m, p.stderr)
        self.assertGreaterEqual(float(m.group(1)), 5.0)

    def test_replies_keep_their_recorded_time_scaled_by_speed(self):
        # Recorded with each one-sample read answered 300 ms late; the replay, watched by a second
        # recorder, answers as late, and a third as late at --speed 3.
        with tempfile.TemporaryDirectory() as tmp:
            first, normal, fast = (os.path.join(tmp, n) for n in ("a.trace", "b.trace", "c.trace"))
            args = [TOOL, "read", "3"]
            self.assertEqual(tool("--sim-options", "fault=delay:300@ReadADC", "record", "-o", first, "--",
                                  *args).returncode, 0)
            self.assertEqual(tool("replay", first, "--", TOOL, "record", "-o", normal, "--", *args).returncode, 0)
            self.assertEqual(tool("replay", first, "--speed", "3", "--", TOOL, "record", "-o", fast, "--",
                                  *args).returncode, 0)
            delay = [requests(shown(t), "ReadADC channel")[0]["reply_ms"] for t in (first, normal, fast)]
        self.assertGreater(delay[0], 300)
        self.assertLess(abs(delay[1] - delay[0]), 30, delay)
        self.assertLess(abs(delay[2] - delay[0] / 3), 30, delay)


# Each malformed trace, the line its error names and what it says.
MALFORMED = [
    ("", 1, "empty: not a usbdaq trace"),
    ("usbdaq-trace 9\n", 1, "format version 9 is newer than this reader's 1"),
    ("hello\n", 1, "not a usbdaq trace"),
    ("usbdaq-trace 1\nstart x\ndevice d\n0 baud 115200\n", 4, "the header has no 'recorder' line"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n\n# c\n1.0 host AA 0\n", 7,
     "byte 2 must be two hex digits, not '0'"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n5 host AA\n4 module AA\n", 6, "the time goes back"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n1 sent AA\n", 5, "unknown event 'sent'"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n1 gone\n2 module AA\n", 6, "after the device went away"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n1 baud fast\n", 5, "baud takes one rate in baud"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n1 host AA\nserial 7\n", 6, "a header line ('serial') after"),
    ("usbdaq-trace 1\nstart x\ndevice d\nrecorder r\n1 exit 0\n2 host AA\n", 6, "an event after the program's exit"),
]


class Malformed(unittest.TestCase):
    def test_a_malformed_trace_is_one_line_naming_its_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            for i, (text, line, what) in enumerate(MALFORMED):
                path = os.path.join(tmp, f"bad{i}.trace")
                with open(path, "w") as f:
                    f.write(text)
                for args in (["trace", "show", path], ["replay", path, "--", "true"]):
                    with self.subTest(text=text, command=args[0]):
                        p = tool(*args)
                        self.assertEqual(p.returncode, EXIT_USAGE, p.stderr)
                        self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
                        self.assertTrue(p.stderr.startswith(f"usbdaq: {path}:{line}: "), p.stderr)
                        self.assertIn(what, p.stderr)
            p = tool("trace", "show", os.path.join(tmp, "none.trace"))
            self.assertEqual(p.returncode, EXIT_USAGE)
            self.assertRegex(p.stderr, r"none\.trace: cannot be read: No such file")

    def test_record_refuses_a_tty_it_cannot_open(self):
        p = tool("--device", "/nonexistent/tty", "record", "-o", "/dev/null", "--", "true")
        self.assertEqual(p.returncode, 11, p.stderr)
        self.assertRegex(p.stderr, r"^usbdaq: cannot open /nonexistent/tty to record: No such file")


class Committed(unittest.TestCase):
    """The traces under tests/traces, one per fault class, replayed through the tool to the
    library's calls (session.py), which must return what they returned when recorded."""

    def test_committed_traces_replay_to_their_recorded_results(self):
        names = sorted(f[:-6] for f in os.listdir(TRACES) if f.endswith(".trace"))
        self.assertEqual(len(names), 4, names)

        def one(name):
            return tool("replay", os.path.join(TRACES, name + ".trace"), "--", *python_command(), "session.py", name,
                        cwd=TRACES)

        results = [one(name) for name in names]
        for name, p in zip(names, results):
            with self.subTest(name):
                with open(os.path.join(TRACES, name + ".out")) as f:
                    expected = f.read()
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, expected)

    def test_show_marks_time_outs_and_late_replies(self):
        late = requests(shown(os.path.join(TRACES, "late-reply.trace")), "ReadADC channel")
        self.assertEqual([e["late"] for e in late], [False, True, False])
        self.assertGreater(late[1]["reply_ms"], 5000)
        echo = requests(shown(os.path.join(TRACES, "lost-echo.trace")), "SetADCConf")
        self.assertEqual([(e["timed_out"], e["reply"] is None) for e in echo], [(False, False), (True, True)])
        events = shown(os.path.join(TRACES, "baud-57600.trace"))
        answered_at = {e["baud"] for e in events if e["event"] == "request" and e["reply"]}
        self.assertEqual(answered_at, {57600})
        text = tool("trace", "show", os.path.join(TRACES, "vanish-mid-series.trace")).stdout
        self.assertRegex(text, r"ReadADCEx channel 3 flag 1 settingA 50 settingB 200\n +-> ReadADCEx channel 3, "
                         r"50 samples after [0-9.]+ ms\n")
        self.assertRegex(text, r"module sent an unfinished reply frame: AA 00 00 9F 48 .*\n.* the module went away\n")


if __name__ == "__main__":
    TOOL, LIBRARY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
