# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The one skeleton of the booted-system tests: their roots, the package in them, its units verified, their
images, and the cases booted side by side, each checked in a subtest of its name.

A test is a Booted with a table of Case rows and a recipe: which cached root of tests/vm/debian.py it copies,
which files of guest/ (scripts, run in the guest) and units/ (units and drop-ins) it lays into it, what it
enables and sets before each image. The report unit runs tests/vm/guest/report with the test's own script last in
the boot; tests/vm/debian.py boots the image, with adapter-sim on each port, and reads the report back.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Any, Callable, Optional

from tests.lib import expected
from tests.simulator.sim import Port, SimError
from tests.system.boot_checks import ADAPTER_PORT
from tests.vm import debian, vm
from tests.vm.debian import BootError, in_root, run

HERE = os.path.dirname(os.path.abspath(__file__))
DEB = "/tmp/find-can-port.deb"  # where the package is copied into a root to be installed


@dataclasses.dataclass
class Case:
    """A boot: the subtest's name, the image it boots, the check of its report (the problems it finds), the
    kernel's command line beside the usual, the ports' adapters (silent where none), and `after`: the start of
    the name of the case whose disk this one boots again once that one is done."""
    name: str
    image: str
    check: Callable[[Any], list[str]]
    append: str = ""
    ports: dict[int, Port] = dataclasses.field(default_factory=lambda: {ADAPTER_PORT: Port("adapter")})
    after: Optional[str] = None


def systemctl(root: str, *words: str) -> None:
    run(["systemctl", "--root", root, *words])


def is_enabled(root: str, unit: str) -> str:
    """systemctl is-enabled's answer in the root ("disabled" comes with status 1)."""
    return subprocess.run(["systemctl", "--root", root, "is-enabled", unit], capture_output=True,
                          text=True).stdout.strip()


def links(root: str, units: tuple[str, ...]) -> list[str]:
    """Every link or file by one of the units' names under the root's /etc/systemd/system: an enable link
    counts by its name, whatever target's folder holds it."""
    return [os.path.join(folder, name)[len(root):] for folder, _, names in os.walk(os.path.join(root, "etc/systemd/system"))
            for name in names if name in units]


class Booted(unittest.TestCase):
    """The recipe's steps, each test's own folder of roots and images, and the run of its cases."""
    options: argparse.Namespace
    tag = "boot"  # the first word of what the test prints, and the name of its folders in the cache

    def setUp(self) -> None:
        self.started = time.monotonic()
        self.deb = debian.package_to_boot(self, self.options.dist)
        try:
            self.bases = debian.roots(self.options.kernel_cache, self.options.cache)
        except (BootError, vm.VmError, OSError) as error:
            expected.cannot_run(self, "no Debian root to boot: %s" % error)
        # A folder of this run's own: another run of the same test may share the cache.
        self.work = tempfile.mkdtemp(prefix="work-%s-" % self.tag, dir=self.options.cache)
        self.addCleanup(lambda: print("%s: %.0f s in all" % (self.tag, time.monotonic() - self.started)))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.images: dict[str, tuple[str, str, str]] = {}

    def root(self, base: str, files: tuple[tuple[str, str], ...], clock: bool = True) -> str:
        """A copy of the cached root `base` (bookworm, bullseye, dracut) with line-report, the report script
        (tests/vm/guest/report) and `files` (each a file of tests/system and its path in the root); with `clock`,
        the initramfs-tools hook that raises the ports' clocks (tests/vm/debian.py's)."""
        root = os.path.join(self.work, base)
        run(["cp", "-a", "--reflink=auto", self.bases[base], root])
        shutil.copy(self.options.line_report, os.path.join(root, "usr/local/sbin/line-report"))
        debian.write(os.path.join(root, "usr/local/sbin/report"), debian.REPORT_SCRIPT, 0o755)
        for name, path in files:
            with open(os.path.join(HERE, name)) as source:
                text = source.read()
            debian.write(os.path.join(root, path), text, 0o755 if text.startswith("#!") else 0o644)
        if clock:
            debian.write(os.path.join(root, "etc/initramfs-tools/hooks/boot-test-clock"), debian.CLOCK_HOOK, 0o755)
            debian.write(os.path.join(root, "etc/initramfs-tools/scripts/init-top/boot-test-clock"),
                         debian.CLOCK_SCRIPT, 0o755)
        return root

    def install(self, root: str) -> None:
        """dpkg -i of the release's package in the root, as a user installs it; what dpkg said of it shown."""
        shutil.copy(self.deb, root + DEB)
        said = in_root(root, "dpkg", "-i", DEB)
        os.unlink(root + DEB)
        print("%s: %s: dpkg -i: %s" % (self.tag, os.path.basename(root), " / ".join(
            line for line in said.splitlines() if "initramfs" in line or "dracut" in line or "Setting up" in line)))

    def verify(self, root: str, *units: str) -> None:
        """systemd-analyze verify of the units with the root's own systemd: status 0, nothing said.

        --man=no: minbase has no man. systemd 247 wants the cgroup tree to
        start its manager, so /sys and the machine's cgroups are mounted too.
        """
        inside = ('root=$1; shift; mount -t proc proc "$root/proc" && mount -t sysfs sys "$root/sys" &&'
                  ' mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup" &&'
                  ' exec chroot "$root" systemd-analyze verify --man=no "$@"')
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inside, "sh", root,
                               *units], capture_output=True, text=True,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"})
        said = (done.stdout + done.stderr).strip()
        print("%s: systemd-analyze verify in %s: exit %d%s" % (
            self.tag, os.path.basename(root), done.returncode, ": " + said if said else ", nothing said"))
        self.assertEqual((done.returncode, said), (0, ""))

    def image(self, name: str, root: str) -> None:
        """The image `name`: an ext4 image of the root as it is now, its kernel, a copy of its initramfs now."""
        image = os.path.join(self.work, name + ".img")
        debian.make_image(root, image)
        kernel, initrd = debian.kernel_of(root)
        kept = os.path.join(self.work, name + ".initrd")
        shutil.copy(initrd, kept)
        self.images[name] = (image, kernel, kept)

    def boot_cases(self, cases: tuple[Case, ...], show: Callable[[str, Any, list[str]], None],
                   boot: Callable[..., Any] = debian.boot) -> None:
        """Boots the cases (those --cases names, and the ones whose disks they boot again) and checks each in a
        subtest of its name; `show` prints each case's lines, `boot` boots one (debian.boot's arguments)."""
        print("%s: the root installed and its images made in %.0f s" % (self.tag, time.monotonic() - self.started),
              flush=True)
        chosen = [case for case in cases if not self.options.cases
                  or any(word in case.name for word in self.options.cases)]

        def then(first: Case) -> list[Case]:
            return [case for case in chosen if case.after is not None and first.name.startswith(case.after)]

        firsts = [case for case in cases if case.after is None and (case in chosen or then(case))]
        # A boot writes its report into its disk: the first boot of an image
        # boots it, each other a copy made before any starts.
        disks = []
        for number, first in enumerate(firsts):
            disk = self.images[first.image][0]
            if any(earlier.image == first.image for earlier in firsts[:number]):
                disk = os.path.join(self.work, "%s-%d.img" % (first.image, number))
                run(["cp", "--sparse=always", self.images[first.image][0], disk])
            disks.append(disk)

        def chain(first: Case, disk: str) -> list[tuple[Case, Any, str]]:
            done: list[tuple[Case, Any, str]] = []
            for case in [first] + then(first):
                _, kernel, initrd = self.images[case.image]
                try:
                    if done:  # the disk booted again: the report the last boot left goes first
                        run(["debugfs", "-w", "-R", "rm /root/report", disk])
                    done.append((case, boot(disk, kernel, initrd, self.options.sim, case.ports, case.append,
                                            slots=self.options.kernel_cache), ""))
                except (BootError, SimError) as error:
                    done.append((case, None, str(error)))
                    break
            return done

        # Every boot is started at once; each waits for one of the machine's
        # guest slots (one per CPU, shared with every guest the tests start), and
        # each guest has one CPU. A case that boots another's disk again
        # runs after it, in the same worker.
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(firsts))) as pool:
            futures = [pool.submit(chain, first, disk) for first, disk in zip(firsts, disks)]
            for future in futures:
                for case, result, error in future.result():
                    with self.subTest(case.name):
                        if result is None:
                            show(case.name, None, [error])
                            self.fail(error)
                        problems = case.check(result)
                        show(case.name, result, problems)
                        if problems:
                            # The whole journal, beside the roots, for a look afterwards.
                            kept = os.path.join(self.options.cache, "%s-%d.journal" % (self.tag, cases.index(case)))
                            with open(kept, "w") as out:
                                out.write("\n".join(result.journal) + "\n")
                            print("    the journal: %s" % kept)
                        self.assertEqual(problems, [])


def main(test: type[Booted], more: Callable[[argparse.ArgumentParser], object] = lambda parser: None) -> int:
    """Runs the test with the boot tests' arguments (debian.add_arguments, --cases) and its own (`more`)."""
    parser = argparse.ArgumentParser(description=(sys.modules[test.__module__].__doc__ or "").split("\n\n")[0])
    debian.add_arguments(parser)
    parser.add_argument("--cases", nargs="*", default=[], help="boot only the cases whose names hold one of these")
    more(parser)
    test.options = parser.parse_args()
    return expected.run_tests(test)
