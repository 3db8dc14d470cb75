"""Several modules from one script: each in a child process of its own.

The library drives one module per process (its channel configuration and
its one open device belong to the process), so a second usbdaq.open() in the
same process fails. A ModuleProcess opens its module in a child Python
process and runs every call there, behind the same methods as Module:

    with usbdaq.open(serial="DAQ0042", process=True) as a, \\
         usbdaq.open(serial="DAQ0077", process=True) as b:
        a.set_adc_conf(3, True, 1)
        b.set_adc_conf(3, True, 1)
        print(a.read_adc(3), b.read_adc(3))

The child is a fresh interpreter (no fork: the parent's threads and open
descriptors stay its own) that imports this package from where the parent
found it; requests and replies are pickled over two pipes of their own, so
whatever the child prints goes where the parent's output goes. Values come
back as Module returns them, failures as the same exceptions. The child
ends when the ModuleProcess is closed, or when the parent ends, however it
ends (its request pipe closes).
"""

import os
import pickle
import select
import signal
import subprocess
import sys
import threading
import time
import types
from typing import Any, Dict, Optional, Union

from . import _library
from .module import Module, device_of_serial

# Run by the child: its first request is the parent's sys.path, so that it
# imports this package, and the library's path, wherever they came from.
_BOOT = ("import os, pickle, sys; requests = os.fdopen(int(sys.argv[1]), 'rb'); "
         "sys.path[:0] = pickle.load(requests); "
         "from usbdaq.multi import _serve; _serve(requests, int(sys.argv[2]))")


class ModuleProcessError(RuntimeError):
    """The child process that drives a module ended, or could not start.
    Attribute: returncode (None while it runs)."""

    def __init__(self, message: str, returncode: Optional[int] = None):
        self.returncode = returncode
        super().__init__(message)


class _AbandonedInChild(_library.AbandonedCallError):
    """AbandonedCallError, told of the child process that runs the call."""

    def __init__(self, attempted: str, owed: types.SimpleNamespace):
        self.attempted = attempted
        self.function, self.arguments, self.reason = owed.name, dict(owed.arguments), owed.reason
        self.seconds = time.monotonic() - owed.abandoned_at
        RuntimeError.__init__(
            self, f"{attempted}: refused, because {self.function}(), given up on {self.seconds:.1f} s ago "
            f"({self.reason}), is still running in the module's process and holds the module; calls work "
            "again once it has returned")


def _sendable(error: BaseException) -> BaseException:
    """`error`, if it survives pickling; else a RuntimeError with its words
    (an exception whose constructor takes other arguments than its message)."""
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:
        return RuntimeError(f"{type(error).__name__}: {error}")


def _serve(requests: Any, replies_fd: int) -> None:
    """The child's loop: open the module, then one call per request until the
    request pipe closes or asks to close."""
    # Ctrl-C at the terminal reaches the whole process group; the parent
    # decides what it means, and a call here runs to its end either way.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    replies = os.fdopen(replies_fd, "wb")

    def reply(kind: str, value: Any) -> None:
        try:
            pickle.dump((kind, value), replies)
            replies.flush()
        except BrokenPipeError:
            pass  # the parent has gone; the next read of a request ends the loop

    library, device = pickle.load(requests)
    try:
        # Its calls run on this main thread: nothing here needs Ctrl-C.
        module = Module(library, device=device, interruptible=False)
    except BaseException as error:  # noqa: B902 - every failure goes to the parent
        reply("error", _sendable(error))
        return
    reply("ok", None)
    with module:
        while True:
            try:
                name, args, kwargs = pickle.load(requests)
            except EOFError:
                return  # the parent has gone
            if name == "close":
                module.close()
                reply("ok", None)
                return
            try:
                value = getattr(module, name)(*args, **kwargs)
            except BaseException as error:  # noqa: B902
                reply("error", _sendable(error))
            else:
                reply("ok", value)


class ModuleProcess:
    """A module opened and driven in a child process, with Module's methods.
    Use it as a context manager, which closes the module and ends the child.

    Calls from several threads of the parent are serialized, as Module's are.
    Ctrl-C during a call gives up waiting for it at once; the child finishes
    the call, and every call raises usbdaq.AbandonedCallError until it has."""

    def __init__(self, library: Union[None, str, "os.PathLike[str]", _library.Library] = None, *,
                 device: Optional[str] = None, serial: Optional[str] = None) -> None:
        """Starts the child, which opens the module as Module(library,
        device=device, serial=serial) would; raises what that open raises."""
        if serial is not None:
            # Found here, where the caller's view of the system is.
            loaded = library if isinstance(library, _library.Library) else _library.load(library)
            device = device_of_serial(loaded, serial, device)
        if isinstance(library, _library.Library):
            library = library.path
        if library is not None:
            library = os.fspath(library)
            if os.path.exists(library):
                library = os.path.abspath(library)  # the same file whatever folder the child is in
        self.device, self.serial = device, serial
        self._lock = threading.Lock()
        self._owed: Optional[types.SimpleNamespace] = None  # a call given up on, still running
        self._process: Optional[subprocess.Popen] = None
        to_child_r, to_child_w = os.pipe()
        from_child_r, from_child_w = os.pipe()
        try:
            self._process = subprocess.Popen(
                [sys.executable, "-c", _BOOT, str(to_child_r), str(from_child_w)],
                pass_fds=(to_child_r, from_child_w), stdin=subprocess.DEVNULL)
        finally:
            os.close(to_child_r)
            os.close(from_child_w)
        self._requests = os.fdopen(to_child_w, "wb")
        self._replies = os.fdopen(from_child_r, "rb")
        # The path first: the child imports this package from there.
        package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        try:
            self._send([package_root] + sys.path)
            self._send((library, device))
            self._receive("open")
        except BaseException:
            self._end()
            raise

    # The pipe protocol

    def _send(self, message: Any) -> None:
        try:
            pickle.dump(message, self._requests)
            self._requests.flush()
        except (BrokenPipeError, ValueError):
            raise self._ended() from None

    def _ended(self) -> ModuleProcessError:
        status = self._process.wait() if self._process is not None else None
        return ModuleProcessError(f"the process driving the module ended (exit status {status})", status)

    def _receive(self, name: str) -> Any:
        try:
            kind, value = pickle.load(self._replies)
        except (EOFError, ValueError):
            raise self._ended() from None
        if kind == "error":
            raise value
        return value

    def _reply_ready(self) -> bool:
        return bool(select.select([self._replies], [], [], 0)[0])

    def _call(self, name: str, args: tuple, kwargs: Dict[str, Any]) -> Any:
        with self._lock:
            if self._process is None:
                raise ValueError(f"{name}: this module's process is closed")
            if self._owed is not None:
                if not self._reply_ready():
                    raise _AbandonedInChild(name, self._owed)
                try:
                    self._receive(self._owed.name)  # its outcome went to nobody
                except Exception:
                    pass
                self._owed = None
            self._send((name, args, kwargs))
            try:
                return self._receive(name)
            except KeyboardInterrupt:
                self._owed = types.SimpleNamespace(name=name, arguments=kwargs, reason="Ctrl-C",
                                                   abandoned_at=time.monotonic())
                raise

    # Module's interface

    def __enter__(self) -> "ModuleProcess":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self):
        if getattr(self, "_process", None) is not None:
            self._end()

    def __repr__(self) -> str:
        state = f"open in process {self._process.pid}" if self.is_open else "closed"
        named = f"serial {self.serial} on {self.device}" if self.serial else self.device or "device 0"
        return f"<usbdaq.ModuleProcess {named} {state}>"

    @property
    def pid(self) -> Optional[int]:
        """The child's process id while it runs."""
        return self._process.pid if self._process is not None else None

    @property
    def is_open(self) -> bool:
        return self._process is not None

    def close(self) -> None:
        """Closes the module and waits for the child to end. Closing a closed
        one does nothing. While a call given up on still runs, the child closes
        the module once it returns."""
        with self._lock:
            if self._process is None:
                return
            try:
                self._send(("close", (), {}))
                if self._owed is not None:
                    try:
                        self._receive(self._owed.name)
                    except Exception:  # its outcome goes to nobody
                        pass
                self._receive("close")
            except ModuleProcessError:
                pass  # it has ended already
            finally:
                self._end()

    def _end(self) -> None:
        process, self._process = self._process, None
        for pipe in (self._requests, self._replies) if hasattr(self, "_replies") else ():
            try:
                pipe.close()
            except OSError:
                pass
        if process is None:
            return
        try:
            process.wait(30)  # the close's handshake, with a module that stopped answering
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _proxy(name: str):
    method = getattr(Module, name)

    def call(self, *args, **kwargs):
        return self._call(name, args, kwargs)

    call.__name__, call.__qualname__ = name, f"ModuleProcess.{name}"
    call.__doc__ = method.__doc__
    call.__wrapped__ = method  # inspect.signature shows Module's
    return call


for _name, _member in vars(Module).items():
    if not _name.startswith("_") and callable(_member) and _name != "close":
        setattr(ModuleProcess, _name, _proxy(_name))
