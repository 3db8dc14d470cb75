#!/usr/bin/env python3
"""The tool started with standard descriptors closed, as a script may start
it (`usbdaq read 3 >&-`): what it prints goes nowhere, never into the
module's tty (which the library keeps at descriptor 3 or above) nor into a
file it opens (the tool puts /dev/null on each closed one at start). Run
against one usbdaq-sim with its trace, which shows every byte the module got.

Usage: test_std_descriptors.py USBDAQ_BINARY USBDAQ_SIM_BINARY
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = None  # set from argv
SIM = None
TIMEOUT = 60
REDIRECTS = {0: "<&-", 1: ">&-", 2: "2>&-"}  # the shell's way to close each


def run_closed(closed, args):
    """The tool with `args` under usbdaq-sim --trace run, the descriptors in
    `closed` closed; returns its exit status and the module's trace."""
    script = 'exec "$0" "$@" ' + " ".join(REDIRECTS[fd] for fd in closed)
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    done = subprocess.run([SIM, "--trace", "run", "--", "sh", "-c", script, TOOL, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=TIMEOUT)
    return done.returncode, done.stderr


class ClosedStandardDescriptors(unittest.TestCase):
    def test_output_goes_neither_to_the_module_nor_to_a_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            csv_path = os.path.join(tmp, "c.csv")
            capture = ["capture", "3", "-n", "5", "-o", csv_path]
            cases = [
                # closed, arguments, what must hold besides exit status 0
                ([1], ["read", "3"], "module"),
                ([1], capture, "csv"),
                ([0, 1, 2], capture, "csv"),
            ]
            for closed, args, check in cases:
                with self.subTest(closed=closed, command=args[0]):
                    if os.path.exists(csv_path):
                        os.unlink(csv_path)
                    status, trace = run_closed(closed, args)
                    self.assertEqual(status, 0, trace)
                    # The module got requests and nothing else: no text.
                    stray = [line for line in trace.splitlines() if re.search(r"\] -> bytes ", line)]
                    self.assertEqual(stray, [], "bytes that are no request reached the module")
                    self.assertRegex(trace, r"-> ReadADC(Ex)? channel 3")
                    if check == "csv":
                        with open(csv_path) as f:
                            lines = f.read().splitlines()
                        self.assertEqual(lines[0], "sample,block,time_s,volts", lines)
                        self.assertEqual(len(lines), 1 + 5, lines)
                        for i, line in enumerate(lines[1:]):
                            self.assertRegex(line, rf"^{i},0,,-?[0-9.]+(e-?[0-9]+)?$")


if __name__ == "__main__":
    TOOL, SIM = (os.path.abspath(p) for p in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
