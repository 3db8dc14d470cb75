#!/usr/bin/env python3
"""The kernel suite (kernel_guest.py) on Debian's arm64 kernel.

qemu-system-aarch64's virt machine with software emulation, an xHCI
controller and QEMU's emulated FTDI chip, Debian's arm64 kernel and its
FTDI serial driver, and the project's arm64 build in a busybox initramfs
(Debian's static busybox for arm64). usbdaq-sim and the module's truth for
the long series run on this machine from its own build, so the series read
on arm64 is compared with the truth computed on the build machine.

The guest has no udev: it checks the discovery, the latency timer, the baud
search and the kept rate, the long series, the unplug during an unlimited
read, the replug and every function through the chip, and with the arm64
tool (built without HDF5) a second program's refusal and a session recorded
through the chip, replayed on the host. The udev rule and the access without
root are the x86-64 suite's.

usage: kernel_guest_arm64.py --build BUILD-DIR --guest-build ARM64-BUILD-DIR
Exit status 0 when every check passed; one line saying why otherwise.
"""
import glob
import os
import re
import subprocess
import sys
import tarfile
import tempfile

import kernel_guest as suite

TRIPLE = "aarch64-linux-gnu"
# Debian's arm64 packages installed beside the build machine's (libc6:arm64,
# libfmt9:arm64: what an arm64 Debian has), else the cross C library
# (libc6-arm64-cross). The loader and the C library come from one of them.
LIBRARY_PATH = [f"/lib/{TRIPLE}", f"/usr/lib/{TRIPLE}", f"/usr/{TRIPLE}/lib"]
# Checks of the x86-64 suite that need udev in the guest.
NEEDS_UDEV = ("udev rule", "dialout", "outside dialout", "change event", "/dev/usbdaq-")
# Checks of the x86-64 suite that need udev beside the tool (guest_init.sh
# runs them with UDEV=1 only).
NEEDS_TOOL_AND_UDEV = ("two chips", "serial:", "a Python script", "list --watch", "capture --reconnect")


def elf_field(program, option, pattern):
    out = suite.run([f"{TRIPLE}-readelf", option, program])
    if out.returncode != 0:
        raise suite.SuiteError(f"readelf {option} {program}: {out.stderr.strip()}")
    return re.findall(pattern, out.stdout)


class Arm64(suite.Target):
    qemu = "qemu-system-aarch64"
    qemu_package = "qemu-system-arm"
    machine = ["-machine", "virt", "-cpu", "max"]
    console = "ttyAMA0"
    kernel_metapackage = "linux-image-arm64:arm64"
    library_dir = f"/usr/lib/{TRIPLE}"
    udev = False
    busybox = None  # extracted from busybox-static:arm64 by main()

    @staticmethod
    def libraries(program):
        """What `program` loads, from its ELF headers (ldd cannot run it):
        its loader, and each library it or they need, searched in its own
        RUNPATH, then the cross C library and the arm64 packages. The guest
        has them where the loader looks: /lib/<triple> and /usr/lib/<triple>."""
        found = []
        interpreter = elf_field(program, "-l", r"Requesting program interpreter: (\S+)\]")
        for path in interpreter:
            host = path if os.path.exists(path) else os.path.join(LIBRARY_PATH[-1], os.path.basename(path))
            found.append((host, path))
        pending, seen = [program], set()
        while pending:
            current = pending.pop()
            own = [d for entry in elf_field(current, "-d", r"R(?:UN)?PATH\)\s+Library r(?:un)?path: \[(.*)\]")
                   for d in entry.split(":") if d]
            for name in elf_field(current, "-d", r"\(NEEDED\)\s+Shared library: \[(\S+)\]"):
                if name in seen:
                    continue
                seen.add(name)
                where = next((d for d in own + LIBRARY_PATH if os.path.exists(os.path.join(d, name))), None)
                if where is None:
                    raise suite.SuiteError(f"{program}: {name} not found in {own + LIBRARY_PATH} "
                                           "(scripts/setup installs the arm64 libraries)")
                host = os.path.join(where, name)
                guest = host if where.startswith("/usr/lib/") else f"/lib/{TRIPLE}/{name}"
                found.append((host, guest))
                pending.append(host)
        return found


def busybox(cache_root):
    """Debian's static busybox for arm64, downloaded once per version."""
    uris = suite.run(["apt-get", "download", "--print-uris", "busybox-static:arm64"])
    m = re.search(r"'\S+' (\S+\.deb) ", uris.stdout)
    if m is None:
        cached = sorted(glob.glob(os.path.join(cache_root, "busybox-static_*", "busybox")))
        if not cached:
            raise suite.SuiteError("cannot name busybox-static:arm64 (scripts/setup adds the arm64 package lists)")
        return cached[-1]
    dest = os.path.join(cache_root, m.group(1)[:-len(".deb")])
    program = os.path.join(dest, "busybox")
    if not os.path.exists(program):
        os.makedirs(dest, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=cache_root) as tmp:
            got = suite.run(["apt-get", "download", "busybox-static:arm64"], cwd=tmp)
            debs = glob.glob(os.path.join(tmp, "*.deb"))
            if not debs:
                raise suite.SuiteError(f"apt-get download busybox-static:arm64 failed: {got.stderr.strip()[-300:]}")
            tar_stream = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
            with tarfile.open(fileobj=tar_stream.stdout, mode="r|") as tar:
                for member in tar:
                    if member.name == "./bin/busybox":
                        with open(program + ".part", "wb") as f:
                            f.write(tar.extractfile(member).read())
            tar_stream.wait()
            if not os.path.exists(program + ".part"):
                raise suite.SuiteError(f"{os.path.basename(debs[0])} holds no bin/busybox")
            os.chmod(program + ".part", 0o755)
            os.rename(program + ".part", program)
    return program


def main():
    guest_build = sys.argv[sys.argv.index("--guest-build") + 1] if "--guest-build" in sys.argv else None
    if guest_build is None:
        raise suite.SuiteError("--guest-build names the arm64 build")
    target = Arm64()
    target.busybox = busybox(os.path.join(os.path.abspath(guest_build), "kernel-guest", "cache"))
    suite.TARGET = target
    suite.REQUIRED_CHECKS = [c for c in suite.REQUIRED_CHECKS
                             if not any(u in c for u in NEEDS_UDEV + NEEDS_TOOL_AND_UDEV)] + [
        "the unplug removes /dev/{tty}"]
    suite.main()


if __name__ == "__main__":
    try:
        main()
    except suite.SuiteError as error:
        print(f"kernel suite (arm64): {error}")
        sys.exit(1)
