"""Why a module could not be opened, in the tool's words.

The diagnosis (which tty device 0 is, whether it exists, is a tty, may be
opened by this user, or is held by a program, this one included) is the
tool's, in its own small shared library, libusbdaq_diagnosis, which the tool
links and this package loads; the driver library itself exports only the
functions of its header. It is looked for beside the driver library, then on the
system's library path. Without it an OpenError keeps its general advice.
"""

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Optional

_NAMES = {"linux": ("libusbdaq_diagnosis.so.1", "libusbdaq_diagnosis.so")}
# The ways out, in this package's terms.
_NAME_TTY = b"usbdaq.open(device=...)"
_VIRTUAL_MODULE = b"usbdaq.simulated()"
_loaded = {}
_lock = threading.Lock()


def _candidates(library_path: Optional[str]):
    names = _NAMES.get(sys.platform, ())
    found = []
    if library_path and os.path.isabs(library_path):
        found += [os.path.join(os.path.dirname(library_path), name) for name in names]
    system = ctypes.util.find_library("usbdaq_diagnosis")
    if system:
        found.append(system)
    return found


def _load(library_path: Optional[str]):
    with _lock:
        if library_path in _loaded:
            return _loaded[library_path]
        fn = None
        for candidate in _candidates(library_path):
            try:
                fn = ctypes.CDLL(candidate).usbdaq_open_failure_cause
            except (OSError, AttributeError):
                continue
            fn.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                           ctypes.c_size_t)
            fn.restype = ctypes.c_size_t
            break
        _loaded[library_path] = fn
        return fn


def open_failure_cause(library_path: Optional[str], device: Optional[str]) -> str:
    """Why the tty `device` (None: the first attached module's) could not be
    opened, with what to do; "" when the diagnosis is missing or finds nothing."""
    fn = _load(os.path.abspath(library_path) if library_path and os.path.exists(library_path) else None)
    if fn is None:
        return ""
    tty = os.fsencode(device) if device else None
    text = ctypes.create_string_buffer(2048)
    for _ in range(2):
        needed = fn(tty, _NAME_TTY, _VIRTUAL_MODULE, text, len(text))
        if needed < len(text):
            break
        text = ctypes.create_string_buffer(needed + 1)
    return text.value.decode("utf-8", "replace")
