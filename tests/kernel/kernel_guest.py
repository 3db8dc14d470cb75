#!/usr/bin/env python3
"""The library on a real kernel's FTDI serial driver, under QEMU.

Boots Debian's kernel (its package, downloaded once and kept in the build
tree) in QEMU with software emulation, a busybox initramfs holding the
project's build and Debian's systemd-udevd, and QEMU's emulated FTDI chip
(-device usb-serial) wired to usbdaq-sim's pseudo-terminal. The guest's
/init (guest_init.sh) runs the checks and reports "@@ ..." lines on the
console; this side unplugs and replugs the chip on QEMU's monitor when the
guest asks, compares the captured series with the module's truth, and
checks that the module saw the baud rates the guest set.

usage: kernel_guest.py --build BUILD-DIR [--source SOURCE-DIR]
Exit status 0 when every check passed; one line saying why otherwise.
"""
import argparse
import glob
import json
import lzma
import os
import queue
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time



class Target:
    """What the guest's architecture decides. This file's own is x86-64;
    kernel_guest_arm64.py runs the same suite on Debian's arm64 kernel."""
    qemu = "qemu-system-x86_64"
    qemu_package = "qemu-system-x86"
    machine = ["-cpu", "max"]
    console = "ttyS0"
    kernel_metapackage = "linux-image-amd64"
    busybox = "/bin/busybox"
    library_dir = "/usr/lib/x86_64-linux-gnu"  # where the guest's loader finds the project's libraries
    udev = True  # Debian's systemd-udevd and the project's rule in the guest
    tool = True  # the usbdaq tool in the guest (a second program on the tty)

    @staticmethod
    def libraries(program):
        """The shared libraries `program` loads, as host paths (ldd's)."""
        out = run(["ldd", program])
        if out.returncode != 0:
            raise SuiteError(f"ldd {program}: {out.stderr.strip()}")
        found = []
        for line in out.stdout.splitlines():
            if "not found" in line:
                raise SuiteError(f"{program}: {line.strip()}")
            m = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)\s+\(", line)
            if m:
                found.append((m.group(1), m.group(1)))
        return found  # (host path, guest path)


TARGET = Target()
SERIAL = "DAQ0042"  # the emulated chip's USB serial number
# The module of the first part: it answers only at 57600 baud, and its bytes
# take no time on the line, so the emulated chip's own speed shows.
SIM1_OPTIONS = "seed=7 baud=57600 bytetime=off"
# The module plugged in later: any rate, the line's byte timing on.
SIM2_OPTIONS = "seed=11"
CAPTURE = {"count": 200000, "channel": 4, "gain": 2}  # channel 4: noise, a new value every us
# Two modules at once, plugged and unplugged as the guest asks: each chip's
# serial number and its module's options, whose level on channel 9 says
# which module answered.
TWO_MODULES = {"chipA": ("DAQ0042", "seed=21 ch9=dc:1.25"),
               "chipB": ("DAQ0077", "seed=22 ch9=dc:-2.5 bytetime=off")}  # the capture's: quick on the line
TWO_MODULES_CHANNEL = 9
# The reconnecting capture: samples, block and period (us), and how long its chip is away.
RECONNECT = {"count": 12000, "block": 1000, "period_us": 100, "away_s": 3}
WANTED_MODULES = ["xhci-pci", "ftdi_sio"]  # with what they depend on
GUEST_DEADLINE_S = 180
# What the guest must report; a check missing is a failure like a failed one.
REQUIRED_CHECKS = [
    "the kernel binds {tty} to ftdi_sio",
    "ttys of other drivers are present",
    "latency timer before DAQ_Open",
    "DAQ_Open by discovery",
    "discovery opened the ftdi_sio tty",
    "DAQ_Open wrote 2 to /sys/class/tty/{tty}/device/latency_timer",
    "the first open found 57600 baud by the search",
    "a request after the search",
    "the tty keeps 57600 baud after close",
    "a second open answers at once at the kept rate",
    "a request after the second open",
    "requests holding 0A 0D 11 13 go through unchanged",
    "a session recorded through ftdi_sio names the chip's serial",
    "the guest's session replays on the host to the same output",
    "DAQ_Open for the capture",
    "DAQ_ReadADCEx of the whole series",
    "nothing written past the series",
    "the capture equals the module's truth to the last bit",
    "the module saw the rates the guest set",
    "a second program as root is refused",
    "udev rule at coldplug gives {tty} to dialout, mode 0660",
    "udev rule at coldplug links /dev/usbdaq-{serial} to {tty}",
    "udev rule at coldplug sets the latency timer to 2",
    "udev rule at coldplug tags the tty uaccess for the logged-in user",
    "a change event keeps the link and access and writes no latency",
    "a dialout member opens the module through /dev/usbdaq-{serial}",
    "a user outside dialout is refused",
    "a second program of a dialout member is refused",
    "a dialout member opens the module next after its holder was killed (SIGKILL)",
    "DAQ_Open before the unplug",
    "the unplug ends an unlimited DAQ_ReadADCEx",
    "the tty left sysfs during the read",
    "DAQ_ReadADCEx returned about 1 s after the unplug",
    "later calls fail at once with DAQ_ErrWrite",
    "DAQ_Close after the unplug ends at once",
    "the unplug removes /dev/{tty} and /dev/usbdaq-{serial}",
    "udev rule at hotplug gives {tty} to dialout, mode 0660",
    "udev rule at hotplug links /dev/usbdaq-{serial} to {tty}",
    "udev rule at hotplug sets the latency timer to 2",
    "udev rule at hotplug tags the tty uaccess for the logged-in user",
    "DAQ_Open by discovery after the replug",
    "a request after the replug",
    "every instrument function through the chip (Functions.*)",
    "two chips of different serial numbers, DAQ0042 attached first",
    "serial:DAQ0042 reaches its module, attached first",
    "serial:DAQ0077 reaches its module, attached second",
    "a Python script reads both modules in one run",
    "list --watch shows each detach and attach in order",
    "serial:DAQ0077 reaches its module, attached first",
    "serial:DAQ0042 reaches its module, attached second",
    "capture --reconnect keeps every sample through a {away} s unplug, the gap marked",
]


class SuiteError(Exception):
    """Ends the suite with one line."""


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=False, capture_output=True, text=True, **kwargs)


# --- Debian's kernel ----------------------------------------------------------

def module_depends(data):
    """The modules a .ko needs, from its .modinfo strings."""
    for field in data.split(b"\0"):
        if field.startswith(b"depends="):
            return [d for d in field[len(b"depends="):].decode().split(",") if d]
    return []


def kernel_package():
    out = run(["apt-cache", "depends", TARGET.kernel_metapackage])
    m = re.search(r"Depends: (linux-image-\S+)", out.stdout)
    return m.group(1) if m else None


def prepare_kernel(cache_root):
    """The kernel image and the USB modules in load order, cached per package."""
    os.makedirs(cache_root, exist_ok=True)
    package = kernel_package()
    if package is None:
        cached = sorted(glob.glob(os.path.join(cache_root, "linux-image-*", "complete")))
        if not cached:
            raise SuiteError(f"cannot name Debian's kernel package (apt-cache depends {TARGET.kernel_metapackage} "
                             "says nothing; scripts/setup updates the package lists)")
        package = os.path.basename(os.path.dirname(cached[-1]))
    dest = os.path.join(cache_root, package)
    if not os.path.exists(os.path.join(dest, "complete")):
        shutil.rmtree(dest, ignore_errors=True)
        with tempfile.TemporaryDirectory(dir=cache_root) as tmp:
            got = run(["apt-get", "download", package], cwd=tmp)
            debs = glob.glob(os.path.join(tmp, "*.deb"))
            if not debs:
                raise SuiteError(f"apt-get download {package} failed: {got.stderr.strip()[-300:]}")
            modules, vmlinuz = {}, None
            tar_stream = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
            with tarfile.open(fileobj=tar_stream.stdout, mode="r|") as tar:
                for member in tar:
                    name = member.name
                    if re.match(r"\./boot/vmlinuz-", name) and member.isfile():
                        vmlinuz = tar.extractfile(member).read()
                    m = re.match(r"\./lib/modules/[^/]+/kernel/drivers/usb/.*/([^/]+)\.ko(\.xz)?$", name)
                    if m and member.isfile():
                        data = tar.extractfile(member).read()
                        modules[m.group(1)] = lzma.decompress(data) if m.group(2) else data
            tar_stream.wait()
            if vmlinuz is None:
                raise SuiteError(f"{package} holds no /boot/vmlinuz-*")
            order = []

            def need(name):
                key = name.replace("_", "-") if name.replace("_", "-") in modules else name
                if key not in modules:
                    raise SuiteError(f"{package}: module {name} not found under drivers/usb")
                for dep in module_depends(modules[key]):
                    need(dep)
                if key not in order:
                    order.append(key)

            for wanted in WANTED_MODULES:
                need(wanted)
            os.makedirs(os.path.join(dest, "modules"))
            with open(os.path.join(dest, "vmlinuz"), "wb") as f:
                f.write(vmlinuz)
            for name in order:
                with open(os.path.join(dest, "modules", name + ".ko"), "wb") as f:
                    f.write(modules[name])
            with open(os.path.join(dest, "order"), "w") as f:
                f.write(" ".join(order) + "\n")
            with open(os.path.join(dest, "complete"), "w") as f:
                f.write(package + "\n")
    with open(os.path.join(dest, "order")) as f:
        order = f.read().split()
    return package, os.path.join(dest, "vmlinuz"), [(n, os.path.join(dest, "modules", n + ".ko")) for n in order]


# --- the initramfs ------------------------------------------------------------

class Initramfs:
    """A newc cpio archive, built in memory."""

    def __init__(self):
        self.entries = {}

    def _dirs(self, path):
        parts = path.strip("/").split("/")[:-1]
        for i in range(1, len(parts) + 1):
            self.entries.setdefault("/".join(parts[:i]), (stat.S_IFDIR | 0o755, b""))

    def dir(self, path):
        self._dirs(path + "/x")

    def file(self, path, data, mode=0o644):
        self._dirs(path)
        self.entries[path.strip("/")] = (stat.S_IFREG | mode, data)

    def link(self, path, target):
        self._dirs(path)
        self.entries[path.strip("/")] = (stat.S_IFLNK | 0o777, target.encode())

    def copy(self, host_path, guest_path=None, mode=None):
        with open(host_path, "rb") as f:
            data = f.read()
        self.file(guest_path or host_path, data, mode if mode is not None else os.stat(host_path).st_mode & 0o777)

    def program(self, host_path, guest_path, own_root=None):
        """A program and the shared libraries it loads: the system's at the
        paths ldd names, those built under `own_root` in the loader's default
        folder, where an installed library would be (the build tree's own
        path may be hidden in the guest, under its /tmp for one)."""
        self.copy(host_path, guest_path)
        for library, guest_library in TARGET.libraries(host_path):
            if own_root and os.path.realpath(library).startswith(own_root + os.sep):
                self.copy(library, TARGET.library_dir + "/" + os.path.basename(library), 0o755)
            else:
                self.copy(library, guest_library, 0o755)

    def write(self, path):
        with open(path, "wb") as out:
            ino = 1
            for name, (mode, data) in sorted(self.entries.items()) + [("TRAILER!!!", (0, b""))]:
                encoded = name.encode() + b"\0"
                fields = (ino, mode, 0, 0, 2 if stat.S_ISDIR(mode) else 1, 0, len(data), 0, 0, 0, 0,
                          len(encoded), 0)
                out.write(("070701" + "".join("%08X" % v for v in fields)).encode() + encoded)
                out.write(b"\0" * (-(110 + len(encoded)) % 4))
                out.write(data + b"\0" * (-len(data) % 4))
                ino += 1


GROUPS = """root:x:0:
tty:x:5:
disk:x:6:
dialout:x:20:daq
plugdev:x:46:
nogroup:x:65534:
daq:x:1000:
"""
PASSWD = """root:x:0:0:root:/root:/bin/sh
daq:x:1000:1000:dialout member:/tmp:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/sh
"""


def add_python(image, source):
    """Debian's python3 with only the standard modules the package and the
    guest's script import (no NumPy: the package does without), and the
    package itself under /opt/usbdaq/python."""
    python = os.path.realpath("/usr/bin/python3")
    package = os.path.join(source, "python")
    listing = run([python, "-c",
                   "import sys; sys.modules['numpy'] = None; sys.path.insert(0, sys.argv[1]); "
                   "import json, pickle, select, signal, subprocess, usbdaq, usbdaq.multi; "
                   "print('\\n'.join(sorted({getattr(m, '__file__', None) or '' for m in list(sys.modules.values())})))",
                   package])
    if listing.returncode != 0:
        raise SuiteError(f"{python} cannot import the package: {listing.stderr.strip()[-300:]}")
    image.program(python, "/usr/bin/python3")
    for name in listing.stdout.split():
        if not name.startswith("/usr/lib/python3"):
            continue  # the package, copied whole below
        if name.endswith(".so"):
            image.program(name, name)
            continue
        image.copy(name, mode=0o644)
        cached = os.path.join(os.path.dirname(name), "__pycache__",
                              os.path.basename(name)[:-3] + f".cpython-{sys.version_info[0]}{sys.version_info[1]}.pyc")
        if os.path.exists(cached):
            image.copy(cached, mode=0o644)
    for name in sorted(glob.glob(os.path.join(package, "usbdaq", "*.py"))):
        image.copy(name, "/opt/usbdaq/python/usbdaq/" + os.path.basename(name), 0o644)


def build_initramfs(path, source, build, modules):
    image = Initramfs()
    for d in ("proc", "sys", "dev", "run", "tmp", "root", "etc/udev/rules.d"):
        image.dir(d)
    image.copy(TARGET.busybox, "/bin/busybox", 0o755)
    image.link("/bin/sh", "busybox")
    for name, ko in modules:
        image.copy(ko, f"/lib/modules/usbdaq/{name}.ko", 0o644)
    built = {
        "CHECKS": os.path.join(build, "tests", "kernel", "usbdaq_kernel_checks"),
        "TOOL": os.path.join(build, "tool", "usbdaq"),
        "FUNCTIONS": os.path.join(build, "tests", "virtual", "usbdaq_shared_library_tests"),
    }
    programs = {}
    if not TARGET.tool:
        del built["TOOL"]
        programs["TOOL"] = ""
    for key, program in built.items():
        if not os.access(program, os.X_OK):
            raise SuiteError(f"{program} is not built")
        programs[key] = "/opt/usbdaq/bin/" + os.path.basename(program)
        image.program(program, programs[key], os.path.realpath(build))
    # Debian's udev: the daemon, its tool and its rules, and the project's rule.
    if TARGET.udev:
        udevadm = shutil.which("udevadm") or "/bin/udevadm"
        if not os.path.exists(udevadm) or not os.path.isdir("/lib/udev/rules.d"):
            raise SuiteError("Debian's udev is not installed (scripts/setup installs it)")
        image.program(udevadm, "/bin/udevadm")
        image.link("/lib/systemd/systemd-udevd", "/bin/udevadm")
        for rules in sorted(glob.glob("/lib/udev/rules.d/*.rules")):
            image.copy(rules, mode=0o644)
        image.copy(os.path.join(source, "packaging", "60-usbdaq.rules"), "/etc/udev/rules.d/60-usbdaq.rules",
                   0o644)
    if TARGET.tool and TARGET.udev:  # the two-module part: the tool, and the Python package on its python3
        add_python(image, source)
        image.copy(os.path.join(source, "tests", "kernel", "two_modules.py"), "/opt/usbdaq/two_modules.py", 0o644)
    library = sorted(n for n in image.entries if re.match(TARGET.library_dir.strip("/") + r"/libusbdaq\.so", n))
    image.file("/etc/group", GROUPS.encode())
    image.file("/etc/passwd", PASSWD.encode())
    (serial_a, options_a), (serial_b, options_b) = TWO_MODULES["chipA"], TWO_MODULES["chipB"]
    env = dict(programs, MODULES=" ".join(n for n, _ in modules), SERIAL=SERIAL, SIM2_OPTIONS=SIM2_OPTIONS,
               UDEV=int(TARGET.udev),
               CAPTURE_COUNT=CAPTURE["count"], CAPTURE_CHANNEL=CAPTURE["channel"], CAPTURE_GAIN=CAPTURE["gain"],
               USBDAQ_LIBRARY="/" + library[0] if library else "", SERIAL_A=serial_a, SERIAL_B=serial_b,
               VOLTS_A=re.search(r"dc:(\S+)", options_a).group(1), VOLTS_B=re.search(r"dc:(\S+)", options_b).group(1),
               TWO_CHANNEL=TWO_MODULES_CHANNEL, RECONNECT_COUNT=RECONNECT["count"], RECONNECT_BLOCK=RECONNECT["block"],
               RECONNECT_PERIOD=RECONNECT["period_us"], RECONNECT_AWAY=RECONNECT["away_s"])
    image.file("/etc/kernel-suite.env", "".join(f"{k}='{v}'\n" for k, v in env.items()).encode())
    image.copy(os.path.join(source, "tests", "kernel", "guest_init.sh"), "/init", 0o755)
    image.write(path)


# --- the host side ------------------------------------------------------------

class Sim:
    """usbdaq-sim serving one module on its pseudo-terminal."""

    def __init__(self, program, options, log_path, trace=False):
        self.log_path = log_path
        self.log = open(log_path, "w")
        cmd = [program, "--options", options] + (["--trace"] if trace else [])
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.pty = self.process.stdout.readline().strip()
        if not self.pty.startswith("/dev/"):
            raise SuiteError(f"usbdaq-sim printed no pseudo-terminal: '{self.pty}'")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.log.close()

    def trace(self):
        with open(self.log_path) as f:
            return f.read()


class Monitor:
    """QEMU's QMP monitor on a unix socket."""

    def __init__(self, path, qemu, output, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if qemu.poll() is not None:
                    raise SuiteError(f"QEMU cannot run here: it ended with status {qemu.returncode}: "
                                     f"{output() or 'no output'}")
                if time.monotonic() > deadline:
                    raise SuiteError("QEMU cannot run here: its monitor socket did not open")
                time.sleep(0.05)
        self.file = self.sock.makefile("rw")
        self.events = []  # QEMU's events as they came, until waited for
        self._read()  # the greeting
        self.command("qmp_capabilities")

    def _read(self):
        message = json.loads(self.file.readline())
        if "event" in message:
            self.events.append(message)
        return message

    def unplug(self, device):
        """device_del, until QEMU says the device is gone and its id free for
        the next device_add (a USB device goes at once, with no guest to ask)."""
        self.command("device_del", id=device)
        while True:
            for event in self.events:
                if event["event"] == "DEVICE_DELETED" and event.get("data", {}).get("device") == device:
                    self.events.remove(event)
                    return
            self._read()

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = self._read()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise SuiteError(f"QEMU monitor {name}: {reply['error'].get('desc')}")


def host_checks_of_trace(trace):
    """The module saw the plain handshake at the tty's first rate and the
    search's rates, each set by the guest through the chip."""
    rates = sorted({int(r) for r in re.findall(r"-> Ping \((\d+) baud\)", trace)})
    ok = {9600, 115200, 19200, 57600} <= set(rates)
    return ok, f"pings arrived at {rates} baud"


def capture_truth(checks_program, line, trace):
    """Compares the guest's capture digest with the module's truth."""
    fields = dict(f.split("=", 1) for f in line.split()[1:])
    count, channel, gain = int(fields["count"]), int(fields["channel"]), int(fields["gain"])
    pattern = (rf"\[\s*([0-9.]+) ms\] -> ReadADCEx channel {channel} flag 1 settingA {count} settingB 1 ")
    requests = re.findall(pattern, trace)
    if len(requests) != 1:
        return False, f"the module's trace holds {len(requests)} such requests"
    # The module took the request at this time; its first sample is the
    # noise value of that microsecond (the trace rounds to 1 us).
    tick = round(float(requests[0]) * 1000)
    seen = []
    for first in (tick - 1, tick, tick + 1):
        out = run([checks_program, "truth", SIM1_OPTIONS, str(channel), str(gain), str(count), str(first)])
        expected = out.stdout.split()[0] if out.stdout else "?"
        if expected == fields["digest"]:
            return True, f"{count} samples, digest {expected}, first sample at {first} us"
        seen.append(out.stdout.strip())
    return False, (f"guest digest {fields['digest']} first={fields['first']} last={fields['last']}; "
                   f"truth for start ticks around {tick}: {seen}")


def replay_on_host(tool, work, trace_lines, out_lines, status):
    """Replays the session the guest recorded through the chip's tty against
    the same command here: the same output, the same exit status."""
    trace = os.path.join(work, "guest-session.trace")
    with open(trace, "w") as f:
        f.write("".join(line + "\n" for line in trace_lines))
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    p = subprocess.run([tool, "replay", trace, "--", tool, "--json", "snapshot"], capture_output=True, text=True,
                       env=env, timeout=60)
    got = p.stdout.splitlines()
    ok = p.returncode == status and got == out_lines and bool(out_lines)
    seen = (f"replay exited {p.returncode} (recorded {status}), {len(got)} lines of output "
            f"({'the same' if got == out_lines else 'different'}), {len(trace_lines)} trace lines")
    if not ok:
        seen += f": {p.stderr.strip()[-300:]}"
    return ok, seen


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--guest-build", help="the build of the guest's programs (default: --build)")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    args = parser.parse_args()
    build, source = os.path.abspath(args.build), os.path.abspath(args.source)
    guest_build = os.path.abspath(args.guest_build or args.build)

    qemu_program = TARGET.qemu
    if shutil.which(qemu_program) is None:
        raise SuiteError(f"QEMU cannot run here: {qemu_program} is not installed "
                         f"(scripts/setup installs {TARGET.qemu_package})")
    version = run([qemu_program, "--version"])
    if version.returncode != 0:
        raise SuiteError(f"QEMU cannot run here: {qemu_program} --version failed: {version.stderr.strip()}")

    work = os.path.join(guest_build, "kernel-guest")
    os.makedirs(work, exist_ok=True)
    package, vmlinuz, modules = prepare_kernel(os.path.join(work, "cache"))
    initramfs = os.path.join(work, "initramfs.cpio")
    build_initramfs(initramfs, source, guest_build, modules)
    print(f"kernel: {package}; modules {' '.join(n for n, _ in modules)}; "
          f"initramfs {os.path.getsize(initramfs) / 1e6:.1f} MB", flush=True)

    sim_program = os.path.join(build, "sim", "usbdaq-sim")
    checks_program = os.path.join(build, "tests", "kernel", "usbdaq_kernel_checks")
    results = []  # (ok, name, seen)
    figures = {}
    sims = []
    qemu = None
    console_log = open(os.path.join(work, "console.log"), "w")
    try:
        sim1 = Sim(sim_program, SIM1_OPTIONS, os.path.join(work, "sim1.log"), trace=True)
        sims.append(sim1)
        qmp_path = os.path.join(work, "qmp.sock")
        if os.path.exists(qmp_path):
            os.unlink(qmp_path)
        cmd = [qemu_program, "-nodefaults", "-no-user-config", "-accel", "tcg", *TARGET.machine,
               "-smp", "2", "-m", "512",
               "-display", "none", "-no-reboot", "-serial", "stdio",
               "-kernel", vmlinuz, "-initrd", initramfs, "-append", f"console={TARGET.console} quiet panic=-1",
               "-device", "qemu-xhci,id=xhci",
               "-chardev", f"serial,id=daq0,path={sim1.pty}",
               "-device", f"usb-serial,bus=xhci.0,chardev=daq0,id=chip0,serial={SERIAL}",
               "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        started = time.monotonic()
        deadline = started + GUEST_DEADLINE_S
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = queue.Queue()

        def reader():
            for raw in qemu.stdout:
                lines.put(raw.decode(errors="replace").rstrip("\r\n"))
            lines.put(None)

        threading.Thread(target=reader, daemon=True).start()
        def output():  # what QEMU printed, once it has ended
            printed = []
            while (line := lines.get(timeout=5)) is not None:
                printed.append(line.strip())
            return " | ".join(p for p in printed if p)

        monitor = Monitor(qmp_path, qemu, output, deadline)
        tty, done, booted, recent = "ttyUSB0", False, False, []
        chips = {}  # id -> its chardev, of the chips the guest plugs in itself
        replugs = []  # (when, id): chips to plug in again after a while away

        def attach(chip):
            serial, options = TWO_MODULES[chip]
            if chip not in chips:
                sim = Sim(sim_program, options, os.path.join(work, f"sim-{chip}.log"))
                sims.append(sim)
                chips[chip] = f"daq-{chip}"
                monitor.command("chardev-add", id=chips[chip], backend={"type": "serial", "data": {"device": sim.pty}})
            monitor.command("device_add", driver="usb-serial", bus="xhci.0", chardev=chips[chip], id=chip,
                            serial=serial)

        session_trace, session_out = [], []
        while not done:
            due = min((when for when, _ in replugs), default=deadline)
            try:
                line = lines.get(timeout=max(0.01, min(deadline, due) - time.monotonic()))
            except queue.Empty:
                if replugs and time.monotonic() >= due:
                    replugs.sort()
                    attach(replugs.pop(0)[1])
                    continue
                if not booted:
                    raise SuiteError(f"QEMU cannot run here: the guest did not boot within {GUEST_DEADLINE_S} s "
                                     f"(console: {console_log.name})")
                raise SuiteError(f"the guest did not finish within {GUEST_DEADLINE_S} s "
                                 f"(console: {console_log.name})")
            if line is None:
                break
            recent.append(line)
            del recent[:-5]
            console_log.write(line + "\n")
            console_log.flush()
            at = line.find("@@ ")
            if at < 0:
                continue
            message = line[at + 3:]
            word = message.split(" ", 1)
            if word[0] == "READY":
                booted = True
                tty = message.split()[1]
                figures["boot (QEMU start to the chip's tty)"] = f"{time.monotonic() - started:.1f} s"
                figures["boot, guest uptime"] = f"{float(message.split()[2]):.1f} s"
            elif word[0] == "CHECK":
                m = re.match(r"CHECK (ok|FAIL) (.*?): (.*)$", message)
                if m:
                    results.append((m.group(1) == "ok", m.group(2), m.group(3)))
                    print(f"  {'ok  ' if m.group(1) == 'ok' else 'FAIL'} {m.group(2)}: {m.group(3)}", flush=True)
            elif word[0] == "FIGURE":
                _, name, value, unit = message.split(" ", 3)
                figures[name] = f"{value} {unit}"
            elif message == "HOST unplug":
                monitor.command("device_del", id="chip0")
            elif message == "HOST replug":
                sim2 = Sim(sim_program, SIM2_OPTIONS, os.path.join(work, "sim2.log"))
                sims.append(sim2)
                monitor.command("chardev-add", id="daq1",
                                backend={"type": "serial", "data": {"device": sim2.pty}})
                monitor.command("device_add", driver="usb-serial", bus="xhci.0", chardev="daq1", id="chip1",
                                serial=SERIAL)
            elif word[0] == "HOST" and message.split()[1] in ("attach", "detach", "away"):
                action, chip = message.split()[1:3]
                if action == "attach":
                    attach(chip)
                else:
                    monitor.unplug(chip)
                if action == "away":
                    replugs.append((time.monotonic() + float(message.split()[3]), chip))
            elif word[0] == "SESSION-TRACE":
                session_trace.append(word[1] if len(word) > 1 else "")
            elif word[0] == "SESSION-OUT":
                session_out.append(word[1] if len(word) > 1 else "")
            elif word[0] == "SESSION-END":
                ok, seen = replay_on_host(os.path.join(build, "tool", "usbdaq"), work, session_trace, session_out,
                                          int(word[1]))
                results.append((ok, "the guest's session replays on the host to the same output", seen))
                print(f"  {'ok  ' if ok else 'FAIL'} the guest's session replays on the host to the same output: "
                      f"{seen}", flush=True)
            elif word[0] == "CAPTURE":
                ok, seen = capture_truth(checks_program, message, sim1.trace())
                results.append((ok, "the capture equals the module's truth to the last bit", seen))
                print(f"  {'ok  ' if ok else 'FAIL'} the capture equals the module's truth to the last bit: {seen}",
                      flush=True)
            elif message == "DONE":
                done = True
        if not done:
            status = qemu.wait()
            if not booted:
                raise SuiteError(f"QEMU cannot run here: it ended with status {status} before the guest booted: "
                                 f"{' | '.join(recent) or 'no output'}")
            raise SuiteError(f"the guest stopped before its end (console: {console_log.name})")
        try:
            qemu.wait(30)
        except subprocess.TimeoutExpired:
            pass
        ok, seen = host_checks_of_trace(sim1.trace())
        results.append((ok, "the module saw the rates the guest set", seen))
        print(f"  {'ok  ' if ok else 'FAIL'} the module saw the rates the guest set: {seen}", flush=True)
        figures["whole run"] = f"{time.monotonic() - started:.1f} s"
    finally:
        if qemu is not None and qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        for sim in sims:
            sim.stop()
        console_log.close()

    for name, value in figures.items():
        print(f"  figure: {name}: {value}")
    names = {name for _, name, _ in results}
    required = [r.format(tty=tty, serial=SERIAL, away=RECONNECT["away_s"]) for r in REQUIRED_CHECKS]
    missing = [r for r in required if r not in names]
    failed = [name for ok, name, _ in results if not ok]
    for name in missing:
        print(f"  MISSING {name}")
    if failed or missing:
        raise SuiteError(f"{len(failed)} checks failed, {len(missing)} missing, of {len(REQUIRED_CHECKS)} "
                         f"(console: {console_log.name})")
    print(f"kernel suite: all {len(REQUIRED_CHECKS)} checks passed")


if __name__ == "__main__":
    try:
        main()
    except SuiteError as error:
        print(f"kernel suite: {error}")
        sys.exit(1)
