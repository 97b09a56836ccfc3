# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Whole Debian systems in the virtual PC: the roots debootstrap makes, their disk images, a boot and its report.

    python3 -m tests.vm.debian prepare --kernel-cache DIR --cache DIR   (every root, into the cache; as root)

Three roots, made once and kept in the cache, each from the machine's own
mirror (its apt source, found at run time):
- bookworm: Debian 12 minbase with systemd, udev, initramfs-tools, can-utils
  and iproute2, and the kernel package the virtual PC boots (from
  --kernel-cache), its initramfs holding only the modules the disk and the
  console need;
- bullseye: Debian 11 (systemd 247) with its own kernel, linux-image-amd64;
- dracut: a copy of bookworm with dracut installed by apt in place of
  initramfs-tools, its image made generic (dracut in a chroot cannot look at
  the machine it is for).
bookworm and bullseye are made side by side, dracut from bookworm as soon as
it is there: each debootstrap keeps about one CPU busy.

A boot (boot) starts a copy's image through launcher.py, under TCG: the four ISA ports ttyS0 to ttyS3 clocked for
2000000 (QEMU's baudbase, and the guest's 8250 driver told the same by guest/clock-script, as a site with fast UARTs
would). A unit of the test's writes its report to /root/report and powers off; boot reads it out of the image.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import time
import unittest
from typing import Callable, Optional

from tests.lib import expected
from tests.simulator import sim as simulator
from tests.simulator.sim import Port
from tests.vm import apt, launcher, vm
from tests.vm.launcher import QEMU_NICENESS, OnConsole
from tests.vm.machines import PC, GuestError, guest_file

ISA_PORTS = 4
BASE_BAUD = 2000000
# The virtual PC of a booted system: its four ISA ports, no cards.
SYSTEM_PC = dataclasses.replace(PC, cards=())
BOOT_TIMEOUT_S = 900  # a boot takes one to two minutes under TCG; this is a stuck one
APPEND = "root=/dev/vda rw console=hvc0 quiet panic=-1 8250.nr_uarts=%d" % ISA_PORTS

# What debootstrap adds to minbase: an init, udev, the initramfs maker and
# what Debian's kernel package needs to install; can-utils and iproute2 for
# the CAN link.
BOOKWORM = ("systemd", "systemd-sysv", "udev", "initramfs-tools", "kmod", "linux-base", "can-utils", "iproute2")
# bullseye with its own kernel, which debootstrap installs (and
# initramfs-tools with it): what a Debian 11 system boots.
BULLSEYE = ("systemd", "systemd-sysv", "udev", "kmod", "linux-base", "initramfs-tools", "linux-image-amd64",
            "can-utils", "iproute2")
# The initramfs the roots make: only the modules their disk and console need.
INITRAMFS_MODULES = ("virtio_pci", "virtio_blk", "virtio_console", "ext4")

# The tests' own initramfs-tools hook and init-top script: the four ports'
# clocks raised in the guest's driver before anything scans, as setserial
# would.
CLOCK_HOOK = guest_file("clock-hook")
CLOCK_SCRIPT = guest_file("clock-script")
BootError = GuestError  # the root, the image or the boot could not be made
guest_slot = launcher.guest_slot  # as the boot tests name it


def run(command: list[str], **options) -> str:
    """`command`'s output; it fails with BootError. It runs at the guests' niceness: the work on the roots and
    images of one boot test shares the CPUs with another's guests as evenly as a guest does."""
    done = subprocess.run(command, capture_output=True, text=True, preexec_fn=lambda: os.nice(QEMU_NICENESS),
                          **options)
    if done.returncode != 0:
        raise BootError("%s: exit %d: %s" % (" ".join(command[:6]), done.returncode,
                                              (done.stdout + done.stderr).strip()[-3000:]))
    return done.stdout


def in_root(root: str, *command: str) -> str:
    """`command` chrooted in `root`, with its own /proc, in a mount namespace that goes with it."""
    inside = 'root=$1; shift; mount -t proc proc "$root/proc" && exec chroot "$root" "$@"'
    return run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inside, "sh", root, *command],
               env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"})


def write(path: str, text: str, mode: int = 0o644) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)


def kernel_deb(kernel_cache: str) -> tuple[str, str]:
    """The kernel package's file the virtual PC's kernel came from, and its name."""
    guest = vm.prepare(kernel_cache)
    folder = os.path.dirname(os.path.dirname(os.path.dirname(guest.kernel)))
    debs = glob.glob(os.path.join(folder, "*.deb"))
    if len(debs) != 1:
        raise BootError("no single kernel package in %s: %s" % (folder, debs))
    return debs[0], os.path.basename(folder)


def kernel_of(root: str) -> tuple[str, str]:
    """The root's one kernel and its initramfs."""
    kernels = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
    if len(kernels) != 1:
        raise BootError("no single kernel in %s: %s" % (root, kernels))
    return kernels[0], os.path.join(root, "boot", "initrd.img-" + os.path.basename(kernels[0])[len("vmlinuz-"):])


def _named(packages: tuple[str, ...]) -> str:
    """A short name for a list of packages, so that a root made with other packages is made again."""
    return hashlib.sha256(" ".join(packages).encode()).hexdigest()[:8]


def _made(cache: str, name: str, make: Callable[[str], None]) -> str:
    """The root `name` in the cache; `make` fills an empty folder with it first if it is not there."""
    root = os.path.join(cache, name)
    if os.path.isdir(root):
        return root
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(cache, exist_ok=True)
    started = time.monotonic()
    make(partial)
    in_root(partial, "apt-get", "clean")
    os.rename(partial, root)
    print("debian: made the root %s in %.0f s" % (name, time.monotonic() - started), flush=True)
    return root


def _debootstrap(root: str, suite: str, include: tuple[str, ...]) -> None:
    uri, keyring = apt.debian_source()
    # In a mount namespace of its own: the /proc and /sys debootstrap mounts
    # in the root go with it, whatever happens.
    run(["unshare", "--mount", "--propagation", "private", "debootstrap", "--variant=minbase",
         "--include=" + ",".join(include)] + (["--keyring=" + keyring] if keyring else []) + [suite, root, uri])
    write(os.path.join(root, "etc/fstab"), "/dev/vda / ext4 rw 0 0\n")
    write(os.path.join(root, "etc/hostname"), "boot-test\n")
    write(os.path.join(root, "etc/initramfs-tools/conf.d/modules-list"), "MODULES=list\n")
    write(os.path.join(root, "etc/initramfs-tools/modules"), "".join(name + "\n" for name in INITRAMFS_MODULES))


def bookworm_root(kernel_cache: str, cache: str) -> str:
    """The Debian 12 root with the virtual PC's kernel; its path."""
    deb, name = kernel_deb(kernel_cache)

    def make(root: str) -> None:
        codename = run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"]).strip()
        _debootstrap(root, codename, BOOKWORM)
        shutil.copy(deb, os.path.join(root, "tmp", "kernel.deb"))
        in_root(root, "dpkg", "-i", "/tmp/kernel.deb")
        os.unlink(os.path.join(root, "tmp", "kernel.deb"))
    return _made(cache, "bookworm-" + name, make)


def bullseye_root(cache: str) -> str:
    """The Debian 11 root with its own kernel; its path."""
    def make(root: str) -> None:
        _debootstrap(root, "bullseye", BULLSEYE)
        in_root(root, "update-initramfs", "-u", "-k", "all")
    return _made(cache, "bullseye-" + _named(BULLSEYE), make)


def dracut_root(bookworm: str, cache: str) -> str:
    """bookworm with dracut in place of initramfs-tools, as a user switches (apt), its image made again; its path."""
    def make(root: str) -> None:
        run(["cp", "-a", "--reflink=auto", bookworm, root])
        write(os.path.join(root, "etc/dracut.conf.d/10-boot-test.conf"), guest_file("dracut.conf"))
        in_root(root, "apt-get", "update", "-q")
        in_root(root, "apt-get", "install", "-q", "-y", "--no-install-recommends", "dracut")
        shutil.rmtree(os.path.join(root, "var/lib/apt/lists"), ignore_errors=True)
        kernel, initrd = kernel_of(root)
        in_root(root, "dracut", "--force", "/boot/" + os.path.basename(initrd),
                os.path.basename(kernel)[len("vmlinuz-"):])
    return _made(cache, os.path.basename(bookworm).replace("bookworm-", "dracut-", 1), make)


def roots(kernel_cache: str, cache: str) -> dict[str, str]:
    """Every root, from the cache or made into it: {bookworm, bullseye, dracut: path}."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        bullseye = pool.submit(bullseye_root, cache)
        bookworm = bookworm_root(kernel_cache, cache)
        dracut = dracut_root(bookworm, cache)
        return {"bookworm": bookworm, "bullseye": bullseye.result(), "dracut": dracut}


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """What every boot test takes: the release's packages, the simulator, line-report and the two caches."""
    parser.add_argument("dist", help="where packaging/release left the packages (build/dist)")
    parser.add_argument("sim", help="adapter-sim, which plays each port")
    parser.add_argument("line_report", help="line-report, built static: the tests' initramfs hooks raise the clocks")
    parser.add_argument("--kernel-cache", required=True, help="the virtual PC's cache of Debian's kernel")
    parser.add_argument("--cache", required=True, help="where the Debian roots are kept between runs")


def package_to_boot(test: unittest.TestCase, dist: str) -> str:
    """The release's one amd64 package in `dist`, where this machine can boot it (root, debootstrap, e2fsprogs,
    QEMU); else the test cannot run here, and says why (expected.cannot_run)."""
    for program, package in (("debootstrap", "debootstrap"), ("mkfs.ext4", "e2fsprogs"),
                             ("debugfs", "e2fsprogs"), ("qemu-system-x86_64", "qemu-system-x86")):
        if not shutil.which(program):
            expected.cannot_run(test, "needs %s (Debian package %s)" % (program, package))
    if os.geteuid() != 0:
        expected.cannot_run(test, "needs root: debootstrap, dpkg in the roots and their files' owners")
    debs = glob.glob(os.path.join(dist, "find-can-port_*_amd64.deb"))
    if len(debs) != 1:
        expected.cannot_run(test, "no single amd64 package in %s (run packaging/release): %s" % (dist, debs))
    return debs[0]


# The guest's half of the report boot reads back: a test's report unit runs it last (guest/report).
REPORT_SCRIPT = guest_file("report")


def make_image(root: str, image: str) -> None:
    size_mb = int(run(["du", "-sm", root]).split()[0]) * 3 // 2 + 256
    run(["mkfs.ext4", "-q", "-F", "-d", root, "-L", "root", image, "%dM" % size_mb])


@dataclasses.dataclass
class Boot:
    """What a boot's report said: @@WORD lines (values; @@unit lines in units, each time a unit was looked at),
    @@section NAME blocks; what each port's adapter-sim saw; how long it took."""
    values: dict[str, str]
    units: dict[str, list[list[str]]]
    sections: dict[str, list[str]]
    reports: dict[int, simulator.Report]
    seconds: float

    @property
    def journal(self) -> list[str]:
        return self.sections.get("journal", [])

    @property
    def received(self) -> dict[int, bytes]:
        return {index: report.received for index, report in self.reports.items()}

    def unit(self, name: str) -> Optional[list[str]]:
        """The unit's states the last time the report looked."""
        return self.units[name][-1] if name in self.units else None


def boot(image: str, kernel: str, initrd: str, sim: str, ports: dict[int, Port], append: str = "",
         on_console: Optional[OnConsole] = None, slots: Optional[str] = None) -> Boot:
    """Boots the image with its kernel and initramfs, `ports` on ttyS0 to ttyS3 (silent where not named); its report.

    on_console, if given, sees each line the guest's console prints, with the ports' adapter-sim processes. The
    guest waits for one of the slots in the folder `slots` (the boot tests' cache; by default the image's own)."""
    run = launcher.launch(launcher.Launch(
        SYSTEM_PC, kernel, initrd, " ".join(filter(None, [APPEND, append])), dict.fromkeys(range(ISA_PORTS), BASE_BAUD),
        ports, sim, slots or os.path.dirname(image), memory_mb=512, disks=(image,), timeout_s=BOOT_TIMEOUT_S),
        on_console)
    # The report is read from the disk, whole: the console carries the kernel's and systemd's lines too.
    report = subprocess.run(["debugfs", "-R", "cat /root/report", image], capture_output=True, text=True)
    if "@@section journal" not in report.stdout:
        raise BootError("no report in the image (%s): %s" % (run.why, run.console[-3000:]))
    parsed = launcher.parse(report.stdout)
    return Boot(parsed.values, parsed.units, parsed.sections, run.reports, run.seconds)


def lines_with(result: Boot, text: str, section: str = "journal") -> list[str]:
    return [line for line in result.sections.get(section, []) if text in line]


def check_values(result: Boot, **want: str) -> list[str]:
    """The report's @@ values (a keyword's _ stands for the value's -)."""
    named = {name.replace("_", "-"): value for name, value in want.items()}
    return ["%s holds %s, want %s" % (name, result.values.get(name), value)
            for name, value in named.items() if result.values.get(name) != value]


def check_once(result: Boot, text: str, section: str = "journal", times: int = 1) -> list[str]:
    found = lines_with(result, text, section)
    return [] if len(found) == times else ["the %s log has %d lines with %r, want %d: %s" % (
        section, len(found), text, times, found[:3])]


def main() -> int:
    parser = argparse.ArgumentParser(prog="tests.vm.debian", description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("prepare", choices=["prepare"])
    parser.add_argument("--kernel-cache", required=True, help="the virtual PC's cache of Debian's kernel")
    parser.add_argument("--cache", required=True, help="where the roots are kept between runs")
    options = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("debootstrap"):
        print("tests.vm.debian: making the roots needs root and debootstrap; the boot tests say so in turn")
        return 0
    try:
        for name, root in roots(options.kernel_cache, options.cache).items():
            print("%s: %s" % (name, root))
    except (BootError, vm.VmError, OSError) as error:
        print("tests.vm.debian: no root: %s" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
