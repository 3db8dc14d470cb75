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
from typing import Optional, Tuple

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


_PROTOTYPES = {
    "usbdaq_open_failure_cause": (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.c_size_t),
    "usbdaq_device_of_serial": (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_size_t),
}


def _load(library_path: Optional[str], name: str = "usbdaq_open_failure_cause"):
    with _lock:
        if (library_path, name) in _loaded:
            return _loaded[(library_path, name)]
        fn = None
        for candidate in _candidates(library_path):
            try:
                fn = getattr(ctypes.CDLL(candidate), name)
            except (OSError, AttributeError):
                continue
            fn.argtypes = _PROTOTYPES[name]
            fn.restype = ctypes.c_size_t
            break
        _loaded[(library_path, name)] = fn
        return fn


def _text(call):
    """The text a diagnosis function writes, however long: `call(buffer, size)`
    returns the whole length."""
    text = ctypes.create_string_buffer(2048)
    for _ in range(2):
        needed = call(text, len(text))
        if needed < len(text):
            break
        text = ctypes.create_string_buffer(needed + 1)
    return text.value.decode("utf-8", "replace")


def _absolute(library_path: Optional[str]) -> Optional[str]:
    return os.path.abspath(library_path) if library_path and os.path.exists(library_path) else None


def device_of_serial(library_path: Optional[str], serial: str,
                     places: Optional[Tuple[str, str]] = None) -> Tuple[Optional[str], str]:
    """(the tty of the attached module whose chip has USB serial number
    `serial`, "") or (None, why not: one line listing the serials attached).
    `places` (the sysfs tty class and the device folder) is for a test's
    made-up tree."""
    fn = _load(_absolute(library_path), "usbdaq_device_of_serial")
    if fn is None:
        return None, ("naming a module by its serial number needs libusbdaq_diagnosis, which was not "
                      "found beside the library or on the system's library path; name its tty with "
                      "usbdaq.open(device=...) instead")
    tree, dev = (os.fsencode(p) for p in places) if places else (None, None)
    found = ctypes.c_int(0)
    text = _text(lambda buffer, size: fn(os.fsencode(serial), tree, dev, ctypes.byref(found), buffer, size))
    return (text, "") if found.value else (None, text)


def open_failure_cause(library_path: Optional[str], device: Optional[str]) -> str:
    """Why the tty `device` (None: the first attached module's) could not be
    opened, with what to do; "" when the diagnosis is missing or finds nothing."""
    fn = _load(_absolute(library_path))
    if fn is None:
        return ""
    tty = os.fsencode(device) if device else None
    return _text(lambda buffer, size: fn(tty, _NAME_TTY, _VIRTUAL_MODULE, buffer, size))
