#!/usr/bin/env python3
"""The usbdaq-sim behind usbdaq.simulated() ends with the script that used it,
however the script ends: SIGTERM and SIGKILL run none of its cleanup.

usage: sim_parent_test.py PYTHON-PACKAGE-DIR LIBRARY USBDAQ-SIM
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GONE_WITHIN_S = 1.0

SCRIPT = """
import time, usbdaq
with usbdaq.simulated() as daq:
    print("ready", flush=True)
    time.sleep(60)
"""


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def gone_after(pid, limit_s):
    """Seconds until `pid`, our child by now, has ended; None if it has not by `limit_s`."""
    start = time.monotonic()
    while time.monotonic() - start < limit_s:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return time.monotonic() - start
        time.sleep(0.005)
    return None


def main():
    package, library, sim = sys.argv[1:4]
    # An orphan comes to us, so that its end is ours to see and to reap.
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("FAIL: cannot be the subreaper of the scripts")
        return 1
    env = dict(os.environ, PYTHONPATH=package, USBDAQ_LIBRARY=library, USBDAQ_SIM_PROGRAM=sim)
    failures = 0
    for name, ending in [("SIGTERM", signal.SIGTERM), ("SIGKILL", signal.SIGKILL)]:
        script = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE, env=env, text=True)
        ready = script.stdout.readline().strip()
        served = children_of(script.pid)
        if ready != "ready" or len(served) != 1:
            print(f"FAIL {name}: the script served no module ('{ready}', children {served})")
            script.kill()
            script.wait()
            failures += 1
            continue
        script.send_signal(ending)
        script.wait()
        seconds = gone_after(served[0], GONE_WITHIN_S)
        if seconds is None:
            print(f"FAIL {name}: usbdaq-sim (pid {served[0]}) still runs {GONE_WITHIN_S} s after its script ended")
            os.kill(served[0], signal.SIGKILL)
            os.waitpid(served[0], 0)
            failures += 1
        else:
            print(f"{name}: usbdaq-sim ended {seconds * 1000:.0f} ms after its script")
        script.stdout.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
