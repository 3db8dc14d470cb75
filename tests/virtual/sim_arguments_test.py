#!/usr/bin/env python3
"""usbdaq-sim's arguments as the tool's: a bad one is one line on stderr naming
the option and what it takes, with exit status 2; --version names the
project's version; an unknown fault lists the faults that --help lists; the
exit statuses its help gives are the tool's for the same causes.

usage: sim_arguments_test.py USBDAQ-SIM PROJECT-VERSION [USBDAQ]
"""
import re
import subprocess
import sys

EXIT_USAGE = 2
SEE_HELP = "; see `usbdaq-sim --help`"


def run(sim, *args):
    return subprocess.run([sim, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)


def faults_in_help(help_text):
    """The fault names --help gives, from "NAME one of a, b, ..., z;"."""
    m = re.search(r"NAME one of (.*?);", help_text, re.S)
    return [n.strip() for n in re.sub(r"\s+", " ", m.group(1)).split(",")] if m else []


def tool_exit_codes(tool):
    """The tool's codes by cause, from its help's "Exit status: 0 success, 2 bad arguments, ..."."""
    text = re.sub(r"\s+", " ", run(tool, "--help").stdout)
    m = re.search(r"Exit status: (.*?);", text)
    return {cause: int(code) for code, cause in re.findall(r"(\d+) ([^,]+)", m.group(1))} if m else {}


def sim_exit_codes(help_text):
    """usbdaq-sim's codes by their line under "Exit status:"."""
    block = help_text.split("Exit status:", 1)[-1]
    return {line.split(None, 1)[1]: int(line.split()[0]) for line in block.splitlines()
            if re.match(r"\s+\d+\s", line)}


def main():
    sim, version = sys.argv[1:3]
    failures = []
    help_run = run(sim, "--help")
    if len(sys.argv) > 3:
        tool = tool_exit_codes(sys.argv[3])
        ours = sim_exit_codes(help_run.stdout)
        # The same cause, in the words of each help.
        same = [("bad arguments", "bad arguments"),
                ("a file could not be written", "the --link could not be made"),
                ("anything else", "no pseudo-terminal to be had")]
        for tool_cause, sim_cause in same:
            if tool.get(tool_cause) is None or tool.get(tool_cause) != ours.get(sim_cause):
                failures.append(f"exit status for {sim_cause!r}: usbdaq-sim {ours.get(sim_cause)}, "
                                f"the tool's for {tool_cause!r} {tool.get(tool_cause)}")
        if tool.get("bad arguments") != EXIT_USAGE:
            failures.append(f"the tool's bad arguments exit {tool.get('bad arguments')}, not {EXIT_USAGE}")
    faults = faults_in_help(help_run.stdout)
    if help_run.returncode != 0 or len(faults) < 2:
        failures.append(f"--help: exit {help_run.returncode}, faults listed {faults}")
    fault_list = ", ".join(faults)
    cases = [
        (["--seed", "abc"], "--seed takes a whole number, not 'abc'"),
        (["--channels", "0"], "--channels takes 1 to 64, not '0'"),
        (["--channels", "65"], "--channels takes 1 to 64, not '65'"),
        (["--baud", "0"], "--baud takes a baud rate, a whole number from 1, not '0'"),
        (["--baud"], "--baud needs a value"),
        (["--latency", "-1"], "--latency takes milliseconds, 0 or more, not '-1'"),
        (["--signal", "3=dc"], "--signal takes CH=dc:V, CH=sine:HZ:AMP[:OFFSET], CH=noise:SIGMA[:OFFSET] or "
                               "CH=dac:M, not '3=dc'"),
        (["--fault", "late@Nothing"], "--fault takes NAME[:VALUE][@COMMAND][%P][#N], not 'late@Nothing'"),
        (["--fault", "garbage"], f"--fault: unknown fault 'garbage'; faults: {fault_list}"),
        (["--seed", "3", "--fault", "melt@ReadADC"], f"--fault: unknown fault 'melt'; faults: {fault_list}"),
        (["--options", "seed=2 fault=garbage"], f"--options: unknown fault 'garbage'; faults: {fault_list}"),
        (["--options", "channels=nine"], "--options: bad virtual module option 'channels=nine'"),
        (["--options", "clock=virtual"], "--options: clock=virtual is for a module in the host's own process; "
                                         "on a pseudo-terminal it runs in real time"),
        (["--bogus"], "unexpected --bogus"),
        (["run"], "run needs the command to run, after --"),
        (["--exit-with-parent", "abc"], "--exit-with-parent takes the parent's process id, not 'abc'"),
        (["--exit-with-parent", "1", "run", "--", "true"], "--exit-with-parent 1 is not this program's parent"),
    ]
    for args, message in cases:
        p = run(sim, *args)
        lines = p.stderr.splitlines()
        want = "usbdaq-sim: bad arguments: " + message
        if p.returncode != EXIT_USAGE or len(lines) != 1 or not lines[0].startswith(want) \
                or not lines[0].endswith(SEE_HELP) or p.stdout:
            failures.append(f"{args}: exit {p.returncode}, stderr {p.stderr!r}, stdout {p.stdout!r}; "
                            f"wanted exit {EXIT_USAGE} and one line starting {want!r}")
    p = run(sim, "--version")
    if p.returncode != 0 or p.stdout != f"usbdaq-sim {version}\n" or p.stderr:
        failures.append(f"--version: exit {p.returncode}, {p.stdout!r} {p.stderr!r}; wanted 'usbdaq-sim {version}'")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(cases) + 2 - len(failures)} of {len(cases) + 2} cases right")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
