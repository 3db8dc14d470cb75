"""Exceptions for the library's status codes.

Every non-zero status a DAQ_ function returns becomes an instance of one
subclass of DaqError. Each subclass carries the status's value, its name in
include/usbdaq.h and its meaning, all three from the library's status table
(_statuses.py, generated from it), and a remedy in this package's own words
(DAQ_ErrTimeout becomes TimeoutError with status 5); tests/test_header.py
checks the classes against the header.
"""

import builtins
from typing import Any, Dict, Optional, Tuple

from ._statuses import STATUSES

DAQ_Ok = STATUSES["DAQ_Ok"][0]


def _status(name: str) -> Tuple[int, str, str]:
    """(status, name, meaning) of the library's status `name`."""
    value, meaning = STATUSES[name]
    return value, name, meaning


class DaqError(Exception):
    """A DAQ_ function returned a status other than DAQ_Ok.

    Attributes: status (the integer code), name (its name in the header),
    function (the DAQ_ function that failed) and arguments (what it was
    called with, by the Python parameter names).
    """

    status = None
    name = "unknown status"
    meaning = "the library returned a status this package does not know"
    remedy = "check that the library and this package come from the same release"

    def __init__(self, function: str, arguments: Optional[Dict[str, Any]] = None,
                 status: Optional[int] = None):
        if status is not None:
            self.status = status
        self.function = function
        self.arguments = dict(arguments or {})
        super().__init__(self._message())

    def _message(self):
        args = ", ".join(f"{key}={value!r}" for key, value in self.arguments.items())
        return (f"{self.function}({args}) failed with {self.name} ({self.status}): "
                f"{self.meaning}. {self.remedy}.")

    def __str__(self):
        return self._message()

    def __reduce__(self):
        return (_rebuild, (self.status, self.function, self.arguments))


class OpenError(DaqError):
    """No module could be opened. `cause` says why, in the tool's words (no
    module attached, no such tty, not a tty, permission denied and the group
    to join, in use by PID n, already open in this process), when the tty
    shows it; it is empty when nothing found explains the failure."""

    status, name, meaning = _status("DAQ_ErrOpen")
    remedy = ("Attach the module, check that its USB driver is installed and that no "
              "other program has it open, then open it again "
              "(usbdaq.simulated() opens a virtual module instead)")
    cause = ""

    def explain(self, cause: Optional[str]) -> None:
        """Gives the failure its cause, which then stands in the message
        instead of the general advice."""
        self.cause = cause or ""
        self.args = (self._message(),)

    def _message(self):
        if not self.cause:
            return super()._message()
        args = ", ".join(f"{key}={value!r}" for key, value in self.arguments.items())
        return f"{self.function}({args}) failed with {self.name} ({self.status}): {self.cause}"

    def __reduce__(self):
        return (_rebuild_open, (self.function, self.arguments, self.cause))


class WriteError(DaqError):
    status, name, meaning = _status("DAQ_ErrWrite")
    remedy = "Check the USB connection, then close the module and open it again"


class HandshakeError(DaqError):
    status, name, meaning = _status("DAQ_ErrHandshake")
    remedy = "Unplug and replug the module or switch it off and on, then open it again"


class TimeoutError(DaqError, builtins.TimeoutError):  # noqa: A001 - the header's name
    status, name, meaning = _status("DAQ_ErrTimeout")
    remedy = ("Check that the module is powered and connected and try again; "
              "if it keeps failing, close the module and open it again")


class CallTimeoutError(TimeoutError):
    """A read gave no result within the caller's timeout=. The library cannot
    cancel it, so it goes on on the worker thread, and every call is refused
    with AbandonedCallError until it returns. Attribute: timeout (seconds)."""

    def __init__(self, function: str, arguments: Optional[Dict[str, Any]] = None,
                 timeout: Optional[float] = None):
        self.timeout = timeout
        super().__init__(function, arguments)

    def _message(self):
        args = ", ".join(f"{key}={value!r}" for key, value in self.arguments.items())
        return (f"{self.function}({args}) gave no result within timeout={self.timeout:g} s. The library "
                "cannot cancel the call: it goes on on the worker thread and holds the module until the "
                "module answers or the link is lost; until then every call raises AbandonedCallError")

    def __reduce__(self):
        return (CallTimeoutError, (self.function, self.arguments, self.timeout))


class NullHandleError(DaqError):
    status, name, meaning = _status("DAQ_ErrNullHandle")
    remedy = "Open the module with usbdaq.open() and make calls only until it is closed"


class InvalidError(DaqError):
    status, name, meaning = _status("DAQ_ErrInvalid")
    remedy = ("Check the arguments (enable the channel with set_adc_conf(channel, True, "
              "gain); give a duty from 1 to 99) and try again")


class NotConfiguredError(DaqError):
    status, name, meaning = _status("DAQ_ErrNotConfigured")
    remedy = ("Call set_adc_conf(channel, True, gain) after the module is opened and after "
              "set_adc_mode, and again after one that timed out")


class BadReplyError(DaqError):
    status, name, meaning = _status("DAQ_ErrBadReply")
    remedy = "Try again; if it keeps failing, close the module and open it again"


class ReplyChannelError(DaqError):
    status, name, meaning = _status("DAQ_ErrReplyChannel")
    remedy = ("Enable every analog channel the module reports with set_adc_conf before "
              "read_adcs or read_all")


class NoMemoryError(DaqError):
    status, name, meaning = _status("DAQ_ErrNoMemory")
    remedy = "Free memory in this process and try again"


class LinkLostError(DaqError):
    status, name, meaning = _status("DAQ_ErrLinkLost")
    remedy = "Close the module, check its connection and open it again"


class InternalError(DaqError):
    status, name, meaning = _status("DAQ_ErrInternal")
    remedy = "Report this together with the call that caused it"


STATUS_ERRORS = (
    OpenError, WriteError, HandshakeError, TimeoutError, NullHandleError, InvalidError,
    NotConfiguredError, BadReplyError, ReplyChannelError, NoMemoryError, LinkLostError,
    InternalError,
)

_BY_STATUS = {cls.status: cls for cls in STATUS_ERRORS}


def error_for(status, function, arguments=None):
    """The exception for a non-zero status returned by `function`."""
    cls = _BY_STATUS.get(status)
    if cls is None:
        return DaqError(function, arguments, status=status)
    return cls(function, arguments)


def _rebuild(status, function, arguments):
    return error_for(status, function, arguments)


def _rebuild_open(function, arguments, cause):
    error = OpenError(function, arguments)
    error.explain(cause)
    return error
