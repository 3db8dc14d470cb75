"""usbdaq: the USB data-acquisition modules from Python.

    import usbdaq

    with usbdaq.open() as daq:
        daq.set_adc_conf(3, True, 1)      # channel 3 on, gain 1: +-10 V
        print(daq.read_adc(3), "V")

Without a module, usbdaq.simulated(options) serves a virtual one and opens it:

    with usbdaq.simulated("ch3=dc:1.5") as daq:
        ...

and usbdaq.replayed("session.trace") serves a session recorded with
`usbdaq record`, the module's replies as they came then.

The shared library is found through the setting USBDAQ_LIBRARY, else next to
this package, else on the system's library path. Every failing call raises a
subclass of DaqError named after its status.
"""

from ._library import AbandonedCallError, LibraryNotFoundError
from .constants import (DAQ_MAX_RECORDS, DAQ_MAX_SERIES_SAMPLES, DAQ_MAX_SNAPSHOT_RECORDS,
                        DAQ_RECORD_IDS, DAQ_RECORD_VALUES, DAQ_SNAPSHOT_IDS,
                        DAQ_SNAPSHOT_VALUES)
from .errors import (STATUS_ERRORS, BadReplyError, CallTimeoutError, DaqError, HandshakeError, InternalError,
                     InvalidError, LinkLostError, NoMemoryError, NotConfiguredError,
                     NullHandleError, OpenError, ReplyChannelError, TimeoutError, WriteError)
from .module import DuplicateRecordError, Module, Snapshot, UsedAfterForkError, open
from .events import DeviceEvent, ToolNotFoundError, watch
from .multi import ModuleProcess, ModuleProcessError
from .record import Block, Capture, Event, load
from .simulation import ReplayDivergedError, SimulatorNotFoundError, replayed, simulated

__version__ = "1.0.0"

__all__ = [
    "open", "simulated", "replayed", "ReplayDivergedError", "watch", "DeviceEvent", "ToolNotFoundError", "Module",
    "ModuleProcess", "ModuleProcessError", "Snapshot", "Capture", "Block", "Event", "load",
    "LibraryNotFoundError", "SimulatorNotFoundError",
    "DaqError", "STATUS_ERRORS", "DuplicateRecordError", "UsedAfterForkError", "AbandonedCallError",
    "CallTimeoutError",
    "OpenError", "WriteError", "HandshakeError", "NullHandleError", "InvalidError",
    "NotConfiguredError", "BadReplyError", "ReplyChannelError", "NoMemoryError",
    "LinkLostError", "InternalError",
    "DAQ_MAX_RECORDS", "DAQ_RECORD_IDS", "DAQ_RECORD_VALUES", "DAQ_MAX_SNAPSHOT_RECORDS",
    "DAQ_SNAPSHOT_IDS", "DAQ_SNAPSHOT_VALUES", "DAQ_MAX_SERIES_SAMPLES",
]
# TimeoutError stays out of __all__ so that a star import does not hide the
# built-in one; it derives from the built-in, so `except TimeoutError` catches both.
