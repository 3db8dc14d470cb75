"""Several modules from one script: usbdaq.open(..., process=True) drives
each module from a child process of its own, behind Module's methods, as
the library drives one module per process. Two virtual modules here."""

import os
import signal
import subprocess
import sys
import time
import unittest

import usbdaq
from usbdaq import simulation

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ended(pid):
    """The process has exited (a zombie counts: nothing of it runs)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


class SeveralModulesTest(unittest.TestCase):
    def test_one_process_opens_one_module(self):
        # Why the class exists: in one process a second module cannot be open.
        with usbdaq.simulated(), self.assertRaises(usbdaq.OpenError):
            with usbdaq.simulated():
                pass

    def test_two_virtual_modules_side_by_side(self):
        with usbdaq.simulated("ch3=dc:1.5 seed=1", process=True) as a, \
                usbdaq.simulated("ch3=dc:-2.25 seed=2", process=True) as b:
            self.assertNotIn(os.getpid(), (a.pid, b.pid))
            self.assertNotEqual(a.pid, b.pid)
            for daq in (a, b):
                daq.set_adc_conf(3, True, 1)
            for _ in range(3):  # in turn, each its own module
                self.assertAlmostEqual(a.read_adc(3), 1.5, places=5)
                self.assertAlmostEqual(b.read_adc(3), -2.25, places=5)
            series = b.read_adc_ex(3, True, 5000, 20)
            self.assertEqual(len(series), 5000)
            self.assertAlmostEqual(min(series), -2.25, places=5)
            self.assertEqual(a.read_adcs(), {3: a.read_adc(3)})
            self.assertEqual(sorted(a.read_all().dgt), list(range(16)))
            # Failures come back as Module raises them.
            with self.assertRaises(usbdaq.NotConfiguredError) as caught:
                a.read_adc(9)
            self.assertEqual((caught.exception.status, caught.exception.arguments), (8, {"channel": 9}))
            with self.assertRaisesRegex(ValueError, "digital line 200 is not on this module"):
                b.read_dgt(200)
            with self.assertRaises(TypeError):
                a.set_adc_conf(3, "yes", 1)
            children = (a.pid, b.pid)
        self.assertFalse(a.is_open or b.is_open)
        self.assertTrue(all(ended(pid) for pid in children))
        with self.assertRaisesRegex(ValueError, "closed"):
            a.read_adc(3)

    def test_ctrl_c_gives_up_the_wait_and_the_call_in_the_child_holds_the_module(self):
        script = ("import signal, time, usbdaq\n"
                  "# As in a terminal: a test runner started in the background may pass Ctrl-C on ignored.\n"
                  "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
                  "with usbdaq.simulated('bytetime=off', process=True) as daq:\n"
                  "    daq.set_adc_conf(3, True, 1)\n"
                  "    print(daq.pid, flush=True)\n"
                  "    started = time.monotonic()\n"
                  "    try:\n"
                  "        daq.read_adc_ex(3, True, 30000, 100)\n"  # 3 s of samples
                  "    except KeyboardInterrupt:\n"
                  "        print('interrupted after', round(time.monotonic() - started, 1), flush=True)\n"
                  "    try:\n"
                  "        daq.read_adc(3)\n"
                  "    except usbdaq.AbandonedCallError as error:\n"
                  "        print('refused', error.function, flush=True)\n"
                  "    time.sleep(3.5)\n"
                  "    print('then', round(daq.read_adc(3), 1) is not None, flush=True)\n")
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=dict(os.environ, PYTHONPATH=HERE), start_new_session=True)
        try:
            worker = int(child.stdout.readline())
            time.sleep(0.5)
            # As Ctrl-C reaches the terminal's job: the script and its module's
            # process (not the virtual module's server, which it would end).
            for pid in (child.pid, worker):
                os.kill(pid, signal.SIGINT)
            out, err = child.communicate(timeout=30)
        finally:
            child.kill()
            child.wait()
        self.assertEqual(child.returncode, 0, err)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^interrupted after 0\.[0-9]$")
        self.assertEqual(lines[1:], ["refused read_adc_ex", "then True"])

    def test_the_child_ends_with_its_parent(self):
        script = ("import time, usbdaq\n"
                  "with usbdaq.simulated(process=True) as daq:\n"
                  "    print(daq.pid, flush=True)\n"
                  "    time.sleep(60)\n")
        env = dict(os.environ, PYTHONPATH=HERE)
        parent = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env)
        try:
            child = int(parent.stdout.readline())
            self.assertFalse(ended(child))
            parent.send_signal(signal.SIGKILL)
            parent.wait()
            deadline = time.monotonic() + 10
            while not ended(child) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(ended(child), f"process {child} outlived its parent by 10 s")
        finally:
            parent.kill()
            parent.wait()
            parent.stdout.close()


if __name__ == "__main__":
    unittest.main()
