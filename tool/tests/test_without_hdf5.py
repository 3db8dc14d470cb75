#!/usr/bin/env python3
"""A tool built without HDF5 (as the ARM builds are: Debian cannot install
libhdf5-dev for a second architecture) refuses every .h5 file it is asked
to write or read with one line saying why and the bad-argument status,
before it opens a module or a file, and still runs on its virtual module
and writes the formats it has.

Usage: test_without_hdf5.py [EMULATOR...] USBDAQ_BINARY [unittest arguments]
A cross build passes its emulator (qemu-aarch64 ...) before the tool: the
tool's --sim serves the module on a thread of its own process, which
qemu-user runs.
"""
import os
import subprocess
import sys
import tempfile
import unittest

COMMAND = None  # the emulator (if any) and the tool, from argv
TIMEOUT = 120
EXIT_USAGE = 2  # tool/failure.h
REFUSAL = ("usbdaq: this usbdaq was built without HDF5, so it neither writes nor reads .h5 files: "
           "use CSV or a sigrok session (.sr), or build it with libhdf5-dev")

# (arguments, the file it would write or read): each asks for HDF5 by
# extension or by --format, in either spelling and case.
ASKS_FOR_HDF5 = [
    (["--sim", "capture", "0", "-n", "8", "-o", "{dir}/run.h5"], "run.h5"),
    (["--sim", "capture", "0", "-n", "8", "--format", "HDF5", "-o", "{dir}/run.csv"], "run.csv"),
    (["--sim", "log", "0", "--readings", "1", "--interval", "0.2", "-o", "{dir}/log.HDF5"], "log.HDF5"),
    (["--sim", "log", "0", "--readings", "1", "--interval", "0.2", "--format", "h5", "-o", "{dir}/log.csv"],
     "log.csv"),
    (["show", "{dir}/saved.h5"], None),
    (["plot", "{dir}/saved.h5", "-o", "{dir}/saved.svg"], "saved.svg"),
]


def run(args, cwd):
    return subprocess.run(COMMAND + args, capture_output=True, text=True, timeout=TIMEOUT, cwd=cwd)


class WithoutHdf5(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="usbdaq-nohdf5-")
        # A file for show and plot to be refused, not found missing.
        with open(os.path.join(self.dir, "saved.h5"), "wb") as f:
            f.write(b"\x89HDF\r\n\x1a\n")

    def test_every_request_for_hdf5_is_one_refusal_line(self):
        for template, written in ASKS_FOR_HDF5:
            args = [a.format(dir=self.dir) for a in template]
            with self.subTest(args=" ".join(template)):
                p = run(args, self.dir)
                self.assertEqual(p.returncode, EXIT_USAGE, p.stderr)
                self.assertEqual(p.stderr.splitlines(), [REFUSAL])
                self.assertEqual(p.stdout, "")
                if written:
                    self.assertFalse(os.path.exists(os.path.join(self.dir, written)), f"{written} was created")

    def test_the_virtual_module_and_the_other_formats_still_work(self):
        p = run(["--sim", "info"], self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("answered the handshake", p.stdout)
        for name in ("run.csv", "run.sr"):
            with self.subTest(file=name):
                path = os.path.join(self.dir, name)
                p = run(["--sim", "capture", "0", "-n", "8", "-o", path], self.dir)
                self.assertEqual(p.returncode, 0, p.stderr)
                shown = run(["--json", "show", path], self.dir)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn('"kind"', shown.stdout)


if __name__ == "__main__":
    at = next(i for i, a in enumerate(sys.argv[1:], 1) if os.path.basename(a) == "usbdaq")
    COMMAND = sys.argv[1:at] + [os.path.abspath(sys.argv[at])]
    unittest.main(argv=[sys.argv[0]] + sys.argv[at + 1:])
