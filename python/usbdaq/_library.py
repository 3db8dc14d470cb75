"""Finding and loading the usbdaq shared library, and calling it one call at a time.

A call made where the caller may give up on it (on the main thread, where
Ctrl-C lands, or with a time limit) runs on the process's worker thread while
the caller waits, so that KeyboardInterrupt or the time-out reaches the caller
at once. The library cannot cancel a call: one given up on goes on on the
worker until the module answers or the link is lost, and until then every
call in the process is refused with AbandonedCallError, as the library allows
one call at a time.
"""

import _thread
import ctypes
import ctypes.util
import os
import queue
import signal
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional

from .errors import DAQ_Ok, CallTimeoutError, error_for

_handle = ctypes.c_void_p
_int = ctypes.c_int
_uint = ctypes.c_uint
_int_p = ctypes.POINTER(ctypes.c_int)
_double_p = ctypes.POINTER(ctypes.c_double)

# The functions of include/usbdaq.h (tests/test_header.py holds the two
# alike); every one returns an int status.
PROTOTYPES = {
    "DAQ_Open": (ctypes.POINTER(_handle),),
    "DAQ_Close": (_handle,),
    "DAQ_SetADCMode": (_handle, _int),
    "DAQ_SetADCConf": (_handle, _uint, _int, _int),
    "DAQ_SetADCRate": (_handle, _int),
    "DAQ_ReadADC": (_handle, _uint, _double_p),
    "DAQ_ReadADCEx": (_handle, _uint, _int, _int, _int, _int_p, _double_p),
    "DAQ_ReadADCs": (_handle, _int_p, _double_p),
    "DAQ_ReadDgt": (_handle, _int, _int_p),
    "DAQ_ReadDgts": (_handle, _int_p, _int_p),
    "DAQ_WriteDgtStatus": (_handle, _int, _int),
    "DAQ_WriteDgtPWM": (_handle, _int, _int, _int),
    "DAQ_SetCnterConf": (_handle, _int, _int),
    "DAQ_ReadCnter": (_handle, _int, _int_p),
    "DAQ_ReadCnters": (_handle, _int_p, _int_p),
    "DAQ_ReadAll": (_handle, _int_p, _double_p, _int_p, _int_p, _int_p, _int_p),
    "DAQ_WriteDACVolt": (_handle, _int, _int),
    "DAQ_WriteDACWave": (_handle, _int, _int, _int),
    "DAQ_ReadCalibrator": (_handle, _int, _int, _double_p, _double_p),
}

# The library keeps process-wide state without locks and forbids two calls at
# the same time from any threads, so every call in this process goes through
# this one lock, whichever Module or Library object makes it.
CALL_LOCK = threading.RLock()


class AbandonedCallError(RuntimeError):
    """A call given up on (Ctrl-C, or its timeout=) still runs on the worker
    thread and holds the library: the library cannot cancel it, and allows one
    call at a time. It ends when the module answers or the library takes the
    link as lost (the module has gone), and a close asked for meanwhile has
    run; calls work again from then on.

    Attributes: function, arguments (the abandoned call's), reason, and
    seconds (how long ago it was given up on)."""

    def __init__(self, attempted: str, job: "_Job"):
        self.attempted = attempted
        self.function, self.arguments, self.reason = job.name, dict(job.arguments), job.reason
        self.seconds = time.monotonic() - job.abandoned_at
        args = ", ".join(f"{key}={value!r}" for key, value in self.arguments.items())
        super().__init__(
            f"{attempted}: refused, because {self.function}({args}), given up on {self.seconds:.1f} s ago "
            f"({self.reason}), is still running on the worker thread and holds the module; the library "
            "cannot cancel it. It ends when the module answers or the library takes the link as lost "
            "(the module has gone); calls work again from then on")


class _Job:
    """One library call handed to the worker."""

    __slots__ = ("fn", "args", "name", "arguments", "status", "error", "done", "finished",
                 "reason", "abandoned_at")

    def __init__(self, fn: Callable[..., int], args: tuple, name: str, arguments: Dict[str, Any]):
        self.fn, self.args, self.name, self.arguments = fn, args, name, arguments
        self.status: Optional[int] = None
        self.error: Optional[BaseException] = None
        # Held until the call has returned: the worker releases it, and the
        # caller's acquire is the wait (a bare lock wakes it sooner than an Event).
        self.done = _thread.allocate_lock()
        self.done.acquire()
        self.finished = False
        self.reason = ""
        self.abandoned_at = 0.0


# The worker's state, process-wide as the library's is. _state_lock guards
# _abandoned, _after_abandoned and each job's `finished`.
_state_lock = threading.Lock()
_abandoned: Optional[_Job] = None
_after_abandoned: List[Callable[[], None]] = []
_jobs: "Optional[queue.SimpleQueue[_Job]]" = None


def _work(jobs: "queue.SimpleQueue[_Job]") -> None:
    global _abandoned
    while True:
        job = jobs.get()
        try:
            job.status = job.fn(*job.args)
        except BaseException as error:  # handed to the caller, who may still wait
            job.error = error
        with _state_lock:
            job.finished = True
            given_up = _abandoned is job
            pending = list(_after_abandoned) if given_up else []
        # What waited for the abandoned call (a close) runs while every other
        # call is still refused, so nothing overlaps it.
        for action in pending:
            try:
                action()
            except Exception:  # nobody is left to tell
                pass
        if given_up:
            with _state_lock:
                _abandoned = None
                _after_abandoned.clear()
        job.done.release()


_ASYNC_SIGNALS = {getattr(signal, name) for name in
                  ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGALRM", "SIGUSR1", "SIGUSR2",
                   "SIGCHLD", "SIGWINCH") if hasattr(signal, name)}


def _submit(job: _Job) -> None:
    global _jobs
    if _jobs is None:
        _jobs = queue.SimpleQueue()
        worker = threading.Thread(target=_work, args=(_jobs,), name="usbdaq worker", daemon=True)
        # The worker starts with the process's signals blocked, so that the
        # kernel hands Ctrl-C to the waiting thread, which it wakes, and not
        # to the worker, busy in the library.
        blocked = _ASYNC_SIGNALS if hasattr(signal, "pthread_sigmask") else None
        if blocked:
            saved = signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        try:
            worker.start()
        finally:
            if blocked:
                signal.pthread_sigmask(signal.SIG_SETMASK, saved)
    _jobs.put(job)


def refuse_if_abandoned(attempted: str) -> None:
    """Raises AbandonedCallError while a call given up on still runs."""
    job = _abandoned
    if job is not None:
        raise AbandonedCallError(attempted, job)


def abandoned_call() -> Optional[str]:
    """The abandoned call still running, as "DAQ_ReadADCEx", or None."""
    job = _abandoned
    return job.name if job is not None else None


def after_abandoned_call(action: Callable[[], None]) -> bool:
    """Runs `action` on the worker once the abandoned call returns; False (and
    nothing done) when no call is abandoned."""
    with _state_lock:
        if _abandoned is None:
            return False
        _after_abandoned.append(action)
        return True


def _abandon(job: _Job, reason: str) -> bool:
    """Marks `job` as given up on; False when it finished meanwhile."""
    global _abandoned
    with _state_lock:
        if job.finished:
            return False
        job.reason, job.abandoned_at = reason, time.monotonic()
        _abandoned = job
        return True


_WAIT_SLICE = 0.1 if sys.platform == "win32" else None


def _interruptible() -> bool:
    """Whether Ctrl-C could raise in this thread during a call: only on the
    main thread, and only while a Python handler takes SIGINT. Ignored, it
    raises nothing; left to the system, it ends the process at once anyway."""
    if threading.current_thread() is not threading.main_thread():
        return False
    return callable(signal.getsignal(signal.SIGINT))


def _wait(job: _Job, timeout: Optional[float]) -> bool:
    """Waits for `job` at most `timeout` seconds (None: without end); whether it returned."""
    if _WAIT_SLICE is None:
        # A lock's wait is woken by a signal on POSIX: Ctrl-C raises here at once.
        return job.done.acquire(True, -1 if timeout is None else timeout)
    # Windows runs the signal handler only between waits.
    end = None if timeout is None else time.monotonic() + timeout
    while True:
        left = _WAIT_SLICE if end is None else min(_WAIT_SLICE, end - time.monotonic())
        if job.done.acquire(True, max(left, 0.0)):
            return True
        if end is not None and time.monotonic() >= end:
            return False


def _on_worker(fn: Callable[..., int], c_args: tuple, name: str, arguments: Dict[str, Any],
               timeout: Optional[float]) -> int:
    job = _Job(fn, c_args, name, arguments)
    _submit(job)
    try:
        finished = _wait(job, timeout)
    except BaseException:
        _abandon(job, "interrupted by Ctrl-C")
        raise
    if not finished:
        if _abandon(job, f"its time limit of {timeout:g} s ran out"):
            raise CallTimeoutError(name, arguments, timeout)
        job.done.acquire()  # it returned just as the time ran out
    if job.error is not None:
        raise job.error
    return job.status


def checked_timeout(timeout: Optional[float]) -> Optional[float]:
    """A read's time limit in seconds: None (wait as the library does) or a
    positive number."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {timeout!r}")
    if not 0 < timeout <= threading.TIMEOUT_MAX:
        raise ValueError(f"timeout must be a positive number of seconds or None, got {timeout!r}")
    return float(timeout)


class LibraryNotFoundError(OSError):
    """The usbdaq shared library could not be found or loaded."""


def _file_names():
    if sys.platform == "win32":
        return ("usbdaq.dll",)
    if sys.platform == "darwin":
        return ("libusbdaq.dylib", "libusbdaq.1.dylib")
    return ("libusbdaq.so", "libusbdaq.so.1")


def _loader():
    # The DLL uses the standard-call convention on 32-bit Windows; WinDLL
    # is also right on 64-bit Windows, where there is only one convention.
    if sys.platform == "win32":
        return ctypes.WinDLL
    return ctypes.CDLL


def candidates(path=None):
    """Where the library is looked for, in order: the path given, the setting
    USBDAQ_LIBRARY, this package's own folder, then the system's library path."""
    if path:
        return [os.fspath(path)]
    named = os.environ.get("USBDAQ_LIBRARY")
    if named:
        return [named]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, name) for name in _file_names()]
    found = [p for p in found if os.path.exists(p)]
    system = ctypes.util.find_library("usbdaq")
    found.extend([system] if system else list(_file_names()))
    return found


class Library:
    """The loaded shared library. Calls are serialized by CALL_LOCK."""

    def __init__(self, path=None, dll=None):
        """Loads the library from `path` or the usual places; `dll` stands in
        for an already loaded one (tests pass a fake)."""
        tried = []
        self._dll = dll
        self.path = path or repr(dll)
        for candidate in [] if dll is not None else candidates(path):
            try:
                self._dll = _loader()(candidate)
                self.path = candidate
                break
            except OSError as error:
                tried.append(f"{candidate} ({error})")
        if self._dll is None:
            raise LibraryNotFoundError(
                "the usbdaq shared library could not be loaded; tried " + "; ".join(tried)
                + ". Build it, then set USBDAQ_LIBRARY to its path or put it next to "
                "the usbdaq package")
        self._functions = {}

    def function(self, name):
        """The ctypes function `name`, bound on first use with its prototype."""
        fn = self._functions.get(name)
        if fn is None:
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise LibraryNotFoundError(
                    f"{self.path} does not export {name}: it is not a complete usbdaq "
                    "library; point USBDAQ_LIBRARY at a current build") from None
            fn.argtypes = PROTOTYPES[name]
            fn.restype = ctypes.c_int
            self._functions[name] = fn
        return fn

    def call(self, name: str, arguments: Dict[str, Any], *c_args: Any,
             timeout: Optional[float] = None, interruptible: bool = True) -> None:
        """Calls `name` under the lock; raises the status's exception unless it is
        DAQ_Ok. `arguments` names what the caller passed, for the message.

        On the main thread (unless `interruptible` is false), or with a
        `timeout` in seconds, the call runs on the worker thread and the caller
        can give up on it: Ctrl-C raises KeyboardInterrupt at once and a
        time-out CallTimeoutError, while the call goes on and holds the library
        (AbandonedCallError) until it returns."""
        with CALL_LOCK:
            refuse_if_abandoned(name)
            fn = self.function(name)
            if timeout is None and not (interruptible and _interruptible()):
                status = fn(*c_args)  # nobody can give up on it: no hand-over
            else:
                status = _on_worker(fn, c_args, name, arguments, timeout)
        if status != DAQ_Ok:
            raise error_for(status, name, arguments)


_loaded = {}
_loaded_lock = threading.Lock()


def _after_fork_in_child() -> None:
    # The worker and any call it ran are the parent's; the child starts afresh.
    global _jobs, _abandoned, _state_lock
    _jobs, _abandoned, _state_lock = None, None, threading.Lock()
    _after_abandoned.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def load(path=None):
    """The Library for `path` (or the usual search), loaded once per process."""
    key = os.fspath(path) if path else os.environ.get("USBDAQ_LIBRARY", "")
    with _loaded_lock:
        library = _loaded.get(key)
        if library is None:
            library = _loaded[key] = Library(path)
        return library
