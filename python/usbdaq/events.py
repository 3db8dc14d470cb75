"""Modules attached and going away, as the kernel tells it.

    for event in usbdaq.watch():
        print(event.kind, event.serial, event.tty)   # "attached DAQ0042 /dev/ttyUSB0"

The events are the tool's: usbdaq.watch() runs `usbdaq --json list --watch`
(the kernel's device events for the chip's ttys, read through libudev) and
yields one DeviceEvent per line it prints, so that both say the same. The tool is
looked for as usbdaq-sim is: the setting USBDAQ_TOOL_PROGRAM, beside the
shared library (its build tree's tool/ folder, or the install prefix's
bin/), then PATH.
"""

import json
import subprocess
from typing import Iterator, NamedTuple, Optional, Tuple, Union

from . import _library
from .simulation import SimulatorNotFoundError, find_tool, stop


class ToolNotFoundError(OSError):
    """The usbdaq tool, which reads the device events, could not be found or
    could not watch them."""


class DeviceEvent(NamedTuple):
    """One module: "present" (there when the watch began), "attached" or
    "detached"; its USB serial number ("" when the chip has none), its tty,
    its USB ids, and when the tool read the event (UTC, ISO 8601)."""

    kind: str
    serial: str
    tty: str
    vendor_id: str
    product_id: str
    time: str


def watch(*, present: bool = True, library: Union[None, str, _library.Library] = None,
          program: Optional[str] = None, _places: Optional[Tuple[str, str]] = None) -> Iterator[DeviceEvent]:
    """Yields each module attached or going away, until the generator is
    closed (leaving a for loop, or garbage) or Ctrl-C, which ends it at once.
    First come the modules there when it starts, as "present", unless
    `present` is false. (`_places`, the sysfs tty class and the device
    folder, is for a test's made-up tree.)"""
    if program is None:
        try:
            program = find_tool(library)
        except SimulatorNotFoundError as error:
            raise ToolNotFoundError(str(error)) from None
    where = ["--sys-class-tty", _places[0], "--dev-dir", _places[1]] if _places else []
    process = subprocess.Popen([program, *where, "--json", "list", "--watch"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in process.stdout:
            fields = json.loads(line)
            event = DeviceEvent(fields["event"], fields["serial"], fields["tty"], fields["vendor_id"],
                          fields["product_id"], fields["time"])
            if present or event.kind != "present":
                yield event
        process.wait()
        message = process.stderr.read().strip()
        raise ToolNotFoundError(f"{program} stopped watching (exit status {process.returncode})"
                                + (f": {message}" if message else ""))
    finally:
        stop(process)
