#!/usr/bin/env python3
"""What the tool says about the settings whose meaning is the module's own:
an output level's volts, waveform numbers and wave settings, PWM settings,
a counter's flag, the series' flag and settings, the acquisition mode and
rate. The library sends these numbers; the help and the output say what is
sent, and give the virtual module's reading only as the virtual module's.

Usage: test_help_texts.py USBDAQ_BINARY [unittest arguments]
USBDAQ_SIM_PROGRAM names usbdaq-sim, for the runs on a module that is not the
tool's own.
"""
import json
import os
import re
import subprocess
import sys
import unittest

TOOL = None  # set from argv
TIMEOUT = 60
SIM_PROGRAM = os.environ.get("USBDAQ_SIM_PROGRAM")

# (command, argument, what the virtual module makes of it): each argument's
# help says that a number is sent, and names the reading as the virtual module's.
READINGS = [
    (("dac", "level"), "LEVEL", "16384 is +5 V"),
    (("dac", "wave"), "WAVEFORM", "sine 0"),
    (("dac", "wave"), "--millihertz", "frequency in mHz"),
    (("pwm",), "--period", "period in µs"),
    (("counter", "config"), "FLAG", "resets and starts the counter"),
    (("capture",), "--period", "µs between samples"),
    (("capture",), "--block", "number of samples"),
    (("capture",), "--rate", "samples per second"),
    (("capture",), "--mode", "only keeps it"),
    (("read",), "--rate", "samples per second"),
    (("info",), "--mode", "only keeps it"),
]

# (arguments, what the run says it sent, what it adds on the tool's own
# virtual module about that module's reading).
OUTPUTS = [
    (("dac", "level", "1", "16384"), "analog output 1 set to level 16384", " (the virtual module drives +5.0000 V)"),
    (("dac", "level", "1", "-32768"), "analog output 1 set to level -32768",
     " (the virtual module drives -10.0000 V)"),
    (("dac", "wave", "0", "square", "--millihertz", "2500"), "analog output 0 driven with waveform 1, wave setting 2500",
     " (on the virtual module a square at 2.5 Hz)"),
    (("dac", "wave", "0", "7", "--millihertz", "50000"), "analog output 0 driven with waveform 7, wave setting 50000",
     " (on the virtual module waveform 7 at 50 Hz; the tool has no name for it)"),
    (("pwm", "2", "--period", "1000", "--duty", "25"), "digital line 2 driven with PWM: setting 1000, duty 25%",
     " (on the virtual module a period of 1000 µs, 1000 Hz)"),
    (("counter", "config", "1", "on"), "counter 1 configured with flag 1 (on)",
     ": the virtual module has reset it and counts"),
    (("counter", "config", "1", "off"), "counter 1 configured with flag 0 (off)", ": the virtual module has stopped it"),
]


def run(*args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=TIMEOUT)


def help_entry(path, argument):
    """The help text of one option or positional of a command, joined onto one line."""
    text = run(*path, "--help").stdout
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if re.match(r"^  (-\w,)?" + re.escape(argument) + r"\b", line):
            entry = line
            for more in lines[i + 1:]:
                if not re.match(r"^ {20,}\S", more):
                    break
                entry += " " + more.strip()
            return entry
    raise AssertionError(f"usbdaq {' '.join(path)} --help has no {argument}:\n{text}")


class HelpTexts(unittest.TestCase):
    def test_settings_say_what_is_sent_and_whose_reading_it_is(self):
        for path, argument, reading in READINGS:
            with self.subTest(command=" ".join(path), argument=argument):
                entry = help_entry(path, argument)
                self.assertRegex(entry, r"\b[Ss]en[dt]\b", "says what goes to the module")
                self.assertIn(reading, entry)
                self.assertIn("virtual module", entry)
                self.assertLess(entry.index("virtual module"), entry.index(reading),
                                "the reading comes after the words naming it as the virtual module's")

    def test_capture_notes_the_settings_are_the_modules(self):
        text = run("capture", "--help").stdout
        self.assertIn("What the module makes of the flag and settings is its own", text)

    def test_outputs_on_the_virtual_module_name_its_reading(self):
        for args, sent, reading in OUTPUTS:
            with self.subTest(args=args):
                p = run("--sim", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, sent + reading + "\n")

    @unittest.skipUnless(SIM_PROGRAM, "USBDAQ_SIM_PROGRAM names no usbdaq-sim")
    def test_outputs_on_another_module_say_only_what_was_sent(self):
        # usbdaq-sim serves the same virtual module, but the tool cannot know
        # what it is: to the tool it is a module on a tty.
        for args, sent, _ in OUTPUTS:
            with self.subTest(args=args):
                env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
                p = subprocess.run([SIM_PROGRAM, "run", "--", TOOL, *args], capture_output=True, text=True, env=env,
                                   timeout=TIMEOUT)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, sent + "\n")

    def test_json_names_the_virtual_modules_reading(self):
        cases = [(("dac", "level", "1", "16384"), {"channel": 1, "level": 16384, "virtual_module_volts": 5.0}),
                 (("dac", "wave", "0", "triangle", "--millihertz", "500"),
                  {"channel": 0, "waveform": 2, "millihertz": 500, "virtual_module_waveform": "triangle",
                   "virtual_module_hz": 0.5})]
        for args, expected in cases:
            with self.subTest(args=args):
                p = run("--sim", "--json", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(json.loads(p.stdout), expected)


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
