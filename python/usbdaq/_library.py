"""Finding and loading the usbdaq shared library, and calling it one call at a time."""

import ctypes
import ctypes.util
import os
import sys
import threading

from .errors import DAQ_Ok, error_for

_handle = ctypes.c_void_p
_int = ctypes.c_int
_uint = ctypes.c_uint
_int_p = ctypes.POINTER(ctypes.c_int)
_double_p = ctypes.POINTER(ctypes.c_double)

# The nineteen functions of include/usbdaq.h; every one returns an int status.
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

    def call(self, name, arguments, *c_args):
        """Calls `name` under the lock; raises the status's exception unless it is
        DAQ_Ok. `arguments` names what the caller passed, for the message."""
        with CALL_LOCK:
            status = self.function(name)(*c_args)
        if status != DAQ_Ok:
            raise error_for(status, name, arguments)


_loaded = {}
_loaded_lock = threading.Lock()


def load(path=None):
    """The Library for `path` (or the usual search), loaded once per process."""
    key = os.fspath(path) if path else os.environ.get("USBDAQ_LIBRARY", "")
    with _loaded_lock:
        library = _loaded.get(key)
        if library is None:
            library = _loaded[key] = Library(path)
        return library
