"""A virtual module of the caller's own, served where a module would be.

    with usbdaq.simulated("ch3=sine:50:2 fault=late@ReadADC#2") as daq:
        daq.set_adc_conf(3, True, 1)
        print(daq.read_adc(3), "V")

The usbdaq-sim program serves the module on a pseudo-terminal (POSIX only) and
the library opens that tty as it opens a module's, so every call goes the way
it goes with hardware, in real time. The options are usbdaq-sim's (seed,
signals, faults: simulator/model/README.md); usbdaq-sim itself refuses bad
ones, and its message becomes the ValueError's.

usbdaq-sim is looked for in this order: the path given, the setting
USBDAQ_SIM_PROGRAM, beside the shared library the package loaded (its folder,
its build tree's sim/ folder, or the install prefix's bin/), then PATH.
"""

import contextlib
import os
import shutil
import subprocess
import sys
from typing import Iterator, List, Optional, Union

from . import _library
from .module import Module

PROGRAM = "usbdaq-sim"


class SimulatorNotFoundError(OSError):
    """usbdaq-sim could not be found, or could not serve a module."""


def program_candidates(library_path: Optional[str] = None) -> List[str]:
    """Where usbdaq-sim is looked for, in order, beside the library at `library_path`."""
    named = os.environ.get("USBDAQ_SIM_PROGRAM")
    if named:
        return [named]
    found = []
    if library_path and os.path.isabs(library_path):
        here = os.path.dirname(library_path)
        found += [os.path.join(here, PROGRAM), os.path.join(here, "sim", PROGRAM),
                  os.path.join(here, "..", "bin", PROGRAM)]
    on_path = shutil.which(PROGRAM)
    if on_path:
        found.append(on_path)
    return found


def find_program(library: Union[None, str, _library.Library] = None) -> str:
    """The usbdaq-sim to run, beside `library` (a path or a loaded Library)."""
    if not isinstance(library, _library.Library):
        library = _library.load(library)
    tried = program_candidates(os.path.abspath(library.path) if os.path.exists(library.path)
                               else None)
    return _first_program(tried, PROGRAM, "USBDAQ_SIM_PROGRAM")


def _first_program(tried: List[str], name: str, setting: str) -> str:
    """The first of `tried` that can be run, else SimulatorNotFoundError saying where to put `name`."""
    for candidate in tried:
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise SimulatorNotFoundError(
        f"{name} was not found (tried {', '.join(tried) or 'nothing'}); build it, then set "
        f"{setting} to its path or put it on PATH")


@contextlib.contextmanager
def serve(options: str = "", program: Optional[str] = None,
          library: Union[None, str, _library.Library] = None) -> Iterator[str]:
    """Runs usbdaq-sim with `options` and yields the path of the pseudo-terminal
    it serves the module on; stops it on leaving the block."""
    if sys.platform == "win32":
        raise SimulatorNotFoundError(
            "a virtual module is served on a pseudo-terminal, which Windows lacks; there, put "
            "the stand-in FTD2XX.dll beside the program instead")
    program = program or find_program(library)
    # It stops when this process ends, even killed: nothing else would stop it.
    argv = [program, "--exit-with-parent", str(os.getpid())] + (["--options", options] if options else [])
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        tty = process.stdout.readline().strip()
        if not tty:
            message = process.stderr.read().strip()
            process.wait()
            if process.returncode == 2:  # usbdaq-sim's status for options it refuses
                raise ValueError(message)
            raise SimulatorNotFoundError(f"{program} served no module: {message}")
        yield tty
    finally:
        stop(process)


def stop(process: subprocess.Popen) -> None:
    """Ends a helper program this package started (SIGTERM, if it still
    runs), waits for it and closes its pipes."""
    if process.poll() is None:
        process.terminate()
    process.wait()
    process.stdout.close()
    process.stderr.close()


@contextlib.contextmanager
def simulated(options: str = "", *, library: Union[None, str, _library.Library] = None,
              program: Optional[str] = None, process: bool = False) -> Iterator[Module]:
    """Serves a fresh virtual module with `options` and yields a Module opened
    on it, as usbdaq.open() opens a real one; closes both on leaving the block.
    Bad options raise ValueError with usbdaq-sim's message. With `process`,
    the module is driven from a child process, as usbdaq.open(process=True)
    drives a real one, so that several can be open at once."""
    if not isinstance(library, _library.Library):
        library = _library.load(library)
    with serve(options, program=program, library=library) as tty:
        if process:
            from .multi import ModuleProcess
            with ModuleProcess(library, device=tty) as daq:
                yield daq
        else:
            with Module(library, device=tty) as daq:
                daq._virtual_options = options
                yield daq


TOOL = "usbdaq"


class ReplayDivergedError(Exception):
    """The calls made on a replayed trace wrote what its recording does not
    hold: the message is `usbdaq replay`'s line (which request, when, the
    recorded bytes and the bytes written)."""


# usbdaq replay's exit status when the program's bytes leave the trace (tool/failure.h).
_EXIT_DIVERGED = 4


def find_tool(library: Union[None, str, _library.Library] = None) -> str:
    """The usbdaq tool to replay with: the setting USBDAQ_TOOL_PROGRAM, beside
    `library` (its folder, its build tree's tool/ folder, the install prefix's
    bin/), then PATH."""
    if not isinstance(library, _library.Library):
        library = _library.load(library)
    named = os.environ.get("USBDAQ_TOOL_PROGRAM")
    tried = [named] if named else []
    if not named:
        if os.path.exists(library.path):
            here = os.path.dirname(os.path.abspath(library.path))
            tried += [os.path.join(here, TOOL), os.path.join(here, "tool", TOOL),
                      os.path.join(here, "..", "bin", TOOL)]
        on_path = shutil.which(TOOL)
        if on_path:
            tried.append(on_path)
    return _first_program(tried, TOOL, "USBDAQ_TOOL_PROGRAM")


@contextlib.contextmanager
def replayed(path: str, *, library: Union[None, str, _library.Library] = None,
             program: Optional[str] = None) -> Iterator[Module]:
    """Serves the session trace at `path` (written by `usbdaq record`) where a
    module would be, and yields a Module opened on it, as usbdaq.simulated()
    does a virtual module. The calls made in the block must write what the
    recorded program wrote; the replies come as they came then. On leaving the
    block, a replay that diverged, or whose trace still holds requests, raises
    ReplayDivergedError with the replay's line; a trace that cannot be read
    raises ValueError."""
    if sys.platform == "win32":
        raise SimulatorNotFoundError("a trace is replayed on a pseudo-terminal, which Windows lacks")
    if not isinstance(library, _library.Library):
        library = _library.load(library)
    program = program or find_tool(library)
    # Its standard input is a pipe held by this process only: when this
    # process ends, however, the replay sees the pipe close and stops.
    process = subprocess.Popen([program, "replay", os.fspath(path)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    error = None
    try:
        tty = process.stdout.readline().strip()
        if not tty:
            message = process.stderr.read().strip()
            process.wait()
            if process.returncode == 2:  # a trace it cannot read
                raise ValueError(message.removeprefix("usbdaq: "))
            raise SimulatorNotFoundError(f"{program} served no trace: {message}")
        try:
            with Module(library, device=tty) as daq:
                yield daq
        except BaseException as e:  # noqa: B902 - re-raised below, after the replay's verdict
            error = e
    finally:
        if process.poll() is None:
            process.terminate()
        process.wait()
        message = process.stderr.read().strip()
        process.stdin.close()
        process.stdout.close()
        process.stderr.close()
    if process.returncode == _EXIT_DIVERGED:
        raise ReplayDivergedError(message.removeprefix("usbdaq: ")) from error
    if error is not None:
        raise error
