#!/usr/bin/env python3
"""The tool's man page as a reader sees it: the built usbdaq.1 rendered with
`man -l` in a UTF-8 locale, checked for its sections, its characters, every
command under its own synopsis, the exit codes of the tool's help, and
examples that run.

Usage: test_man_page.py USBDAQ_BINARY MAN_PAGE INSTALL_PREFIX [unittest arguments]
USBDAQ_SIM_PROGRAM names usbdaq-sim for the example that serves one module.
"""
import collections
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = PAGE = PREFIX = None  # set from argv
TIMEOUT = 60
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT", "FILES",
            "EXAMPLES", "SEE ALSO"]


def render():
    man = shutil.which("man")
    if man is None:
        raise AssertionError("man is not installed (scripts/setup --tests installs man-db)")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8", "MANWIDTH": "100",
           "MANPAGER": "cat", "PAGER": "cat", "MAN_DISABLE_SECCOMP": "1", "HOME": tempfile.gettempdir()}
    p = subprocess.run([man, "-l", PAGE], capture_output=True, env=env, timeout=TIMEOUT)
    if p.returncode != 0:
        raise AssertionError(f"man -l {PAGE} failed: {p.stderr.decode(errors='replace')}")
    return p.stdout.decode("utf-8")


def tool(*args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=TIMEOUT)


def sections(text):
    """{heading: body} of a rendered page: headings start in column 0."""
    found, name = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.upper() == line and "(" not in line:
            name = line.strip()
            found[name] = []
        elif name is not None:
            found[name].append(line)
    return {k: "\n".join(v) for k, v in found.items()}


def leaf_commands():
    """Every command path of the tool, from its help's Subcommands lists."""
    def subcommands(*path):
        text = tool(*path, "--help").stdout
        if "Subcommands:\n" not in text:
            return []
        block = text.split("Subcommands:\n", 1)[1].split("\n\n", 1)[0]
        return [line.split()[0] for line in block.splitlines() if line.strip()]
    leaves = []
    for top in subcommands():
        subs = subcommands(top)
        leaves += [(top, s) for s in subs] if subs else [(top,)]
    return leaves


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = render()
        cls.sections = collections.defaultdict(str, sections(cls.text))

    def test_has_every_section(self):
        self.assertEqual([s for s in SECTIONS if s not in self.sections], [])

    def test_characters_survive(self):
        # help2man reading the help in a locale without UTF-8 writes "??" for each.
        self.assertIn("±10 V", self.text)
        self.assertIn("µs", self.text)
        self.assertNotIn("??", self.text)

    def test_each_command_under_its_synopsis(self):
        commands = "\n" + self.sections["COMMANDS"]
        headings = [line.strip() for line in commands.splitlines() if re.match(r"^ {1,4}usbdaq ", line)]
        expected = []
        for path in leaf_commands():
            with self.subTest(command=" ".join(path)):
                usage = re.search(r"^Usage: (.*)$", tool(*path, "--help").stdout, re.M).group(1)
                expected.append(usage)
                # Under the synopsis, each of the command's options starts a line of its own.
                self.assertIn("\n   " + usage + "\n", commands)
                body = commands.split("\n   " + usage + "\n", 1)[1].split("\n   usbdaq ", 1)[0]
                for option in re.findall(r"^  (?:-\w,)?(--[a-z-]+)", tool(*path, "--help").stdout, re.M):
                    if option != "--help":
                        self.assertRegex(body, r"(?m)^ {7}(-\w,)?" + re.escape(option) + r"\b", option)
        self.assertEqual(headings, expected)

    def test_exit_status_lists_the_codes_of_the_help(self):
        # The tool's --help says the codes once; the page has them in EXIT STATUS.
        footer = tool("--help").stdout.split("Exit status:", 1)[-1].split("Run ", 1)[0]
        codes = set(re.findall(r"\b\d+\b", footer))
        self.assertGreaterEqual(codes, {"0", "1", "2", "3", "130"})
        section = self.sections["EXIT STATUS"]
        self.assertEqual(set(re.findall(r"\b\d+\b", section)), codes)
        for code, meaning in (("0", "success"), ("2", "bad arguments"), ("3", "a file could not be written")):
            self.assertRegex(section, rf"(?m)^ +{code} +{meaning}$")
        self.assertNotIn("Exit status", self.sections["OPTIONS"])

    def test_environment_files_and_see_also(self):
        self.assertIn("USBDAQ_DEVICE", self.sections["ENVIRONMENT"])
        rule = re.search(r"^ +(/\S+/60-usbdaq\.rules)$", self.sections["FILES"], re.M)
        self.assertIsNotNone(rule, self.sections["FILES"])
        self.assertTrue(rule.group(1).startswith(PREFIX.rstrip("/") + "/"), rule.group(1))
        self.assertIn("usbdaq-sim(1)", self.sections["SEE ALSO"])

    def test_examples_run(self):
        lines = [line.strip() for line in self.sections["EXAMPLES"].splitlines()]
        runs = [line for line in lines if line.startswith("usbdaq --sim ")]
        served = [line for line in lines if line.startswith("usbdaq-sim run ")]
        self.assertTrue(runs and served, self.sections["EXAMPLES"])
        sim = os.environ.get("USBDAQ_SIM_PROGRAM")
        with tempfile.TemporaryDirectory() as work:
            env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
            env["PATH"] = os.path.dirname(TOOL) + os.pathsep + env.get("PATH", "")
            for line in runs + (served if sim else []):
                with self.subTest(example=line):
                    words = shlex.split(line)
                    if words[0] == "usbdaq-sim":
                        words[0] = sim
                    p = subprocess.run(words, cwd=work, capture_output=True, text=True, env=env, timeout=TIMEOUT)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(p.stdout)


if __name__ == "__main__":
    TOOL, PAGE, PREFIX = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
