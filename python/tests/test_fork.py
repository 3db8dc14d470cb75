"""A child made by os.fork() while a module is open does not keep the module:
the library closes the child's copy of the tty's descriptor, so the parent
may close and open again while the child lives, and the child may open a
module of its own (the package's advice) once the parent has closed. Against
usbdaq-sim's pseudo-terminal through the library's serial backend.
"""

import os
import unittest
from unittest import mock

import usbdaq
from usbdaq import simulation


def calibration_answers(daq):
    """The calibration pair is a fixed function of its selectors
    (simulator/model/README.md): a request that went through whole."""
    return daq.read_calibrator(2, 7) == (1.0 - 5.0 / 4096, 8.5e-6)


class ForkedChildTest(unittest.TestCase):
    def test_the_parent_reopens_while_the_child_lives_and_the_child_opens_its_own(self):
        with simulation.serve() as tty, mock.patch.dict(os.environ, {"USBDAQ_DEVICE": tty}):
            daq = usbdaq.open()
            ready_read, ready_write = os.pipe()
            closed_read, closed_write = os.pipe()
            said_read, said_write = os.pipe()
            pid = os.fork()
            if pid == 0:  # the child: never back into the test runner
                try:
                    os.write(ready_write, b"r")
                    os.read(closed_read, 1)  # the parent has closed
                    with usbdaq.open() as own:
                        said = "own module answers" if calibration_answers(own) else "own module wrong"
                    code = 0
                except BaseException as error:  # reported to the parent
                    said, code = f"{type(error).__name__}: {error}", 1
                os.write(said_write, said.encode()[:4000])
                os._exit(code)
            try:
                os.read(ready_read, 1)
                self.assertTrue(calibration_answers(daq), "the parent's module after the fork")
                daq.close()
                with usbdaq.open() as again:  # while the child lives
                    self.assertTrue(calibration_answers(again))
            finally:
                daq.close()
                os.write(closed_write, b"c")
                os.close(said_write)
                with os.fdopen(said_read, "rb") as f:
                    said = f.read().decode()
                _, status = os.waitpid(pid, 0)
                for fd in (ready_read, ready_write, closed_read, closed_write):
                    os.close(fd)
            self.assertEqual((said, os.waitstatus_to_exitcode(status)), ("own module answers", 0))


if __name__ == "__main__":
    unittest.main()
