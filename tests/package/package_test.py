#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Builds the Debian package from a build tree and checks what is in it.

    python3 -m tests.package.package_test BUILD_DIR VERSION DEB_ARCH   (from the top of the tree)

Unpacks it with dpkg-deb -x into a temporary folder: the files, their modes
and owners, the control fields, a binary of the package's own architecture,
the copyright file and changelog Debian asks for, the initramfs trigger and
no postinst (installing enables nothing), a Depends field that lists
exactly the shared libraries the binary needs (none for the static build),
and lintian with every tag shown: any tag it reports fails the test.

Then the tarball packaging/tarball makes of the same build (as
packaging/release does of each static musl build): the package's files,
modes and all, in a usr/ tree, with INSTALL, README.md and LICENSE beside
it; and every path of the package's own that the units, the boot scripts
and the manual pages name must be in the tree where INSTALL's command puts
it.
"""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.lib import expected
from tests.lib.arches import ARCHES

FILES = {
    "usr/bin/find-can-port": 0o755,
    "usr/bin/find-can-port-check": 0o755,
    "usr/bin/find-can-port-path": 0o755,
    "usr/bin/find-can-port-metrics": 0o755,
    "usr/share/man/man1/find-can-port.1.gz": 0o644,
    "usr/share/man/man1/find-can-port-check.1.gz": 0o644,
    "usr/share/man/man1/find-can-port-path.1.gz": 0o644,
    "usr/share/man/man1/find-can-port-metrics.1.gz": 0o644,
    "usr/share/man/man8/find-can-port-link.8.gz": 0o644,
    "usr/share/doc/find-can-port/copyright": 0o644,
    "usr/share/doc/find-can-port/changelog.gz": 0o644,
    "usr/share/doc/find-can-port/find-can-port-check.schema.json": 0o644,
    "usr/share/doc/find-can-port/examples/can-link.service": 0o644,
    "usr/share/doc/find-can-port/examples/60-fast-uart.rules": 0o644,
    "usr/share/doc/find-can-port/examples/find-can-port-metrics.conf": 0o644,
    "usr/share/doc/find-can-port/examples/find_can_port.fact": 0o755,
    "usr/share/doc/find-can-port/examples/monitoring/alerts.yml": 0o644,
    "usr/share/doc/find-can-port/examples/monitoring/rules.yml": 0o644,
    "usr/share/doc/find-can-port/examples/monitoring/dashboards/find-can-port.json": 0o644,
    "usr/share/doc/find-can-port/examples/monitoring/tests/alerts_test.yml": 0o644,
    "usr/lib/systemd/system/find-can-port.service": 0o644,
    "usr/lib/find-can-port/find-can-port-boot": 0o755,
    "usr/lib/find-can-port/find-can-port-initramfs": 0o755,
    "usr/lib/find-can-port/find-can-port-link": 0o755,
    "usr/lib/systemd/system/find-can-port-link.service": 0o644,
    "usr/lib/systemd/system/find-can-port-metrics.service": 0o644,
    "usr/lib/systemd/system/find-can-port-metrics.timer": 0o644,
    "usr/share/initramfs-tools/hooks/find-can-port": 0o755,
    "usr/share/initramfs-tools/scripts/init-bottom/find-can-port": 0o755,
    "usr/lib/dracut/modules.d/90find-can-port/module-setup.sh": 0o755,
    "usr/lib/dracut/modules.d/90find-can-port/find-can-port.sh": 0o755,
    "usr/share/lintian/overrides/find-can-port": 0o644,
}

# What readelf -h says of a binary for each Debian architecture.
ELF_MACHINE = {arch.debian: (arch.elf_class, arch.elf_machine) for arch in ARCHES.values()}


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_binary(binary, architecture, problems):
    """Read, never run: it would scan this machine's ports."""
    header = output("readelf", "-h", binary)
    elf_class = re.search(r"Class:\s+(\S+)", header).group(1)
    machine = re.search(r"Machine:\s+(.+)", header).group(1).strip()
    if (elf_class, machine) != ELF_MACHINE.get(architecture):
        problems.append("binary is %s %s, package says %s" % (elf_class, machine, architecture))
    if architecture == "armhf" and "hard-float" not in re.search(r"Flags:\s+(.+)", header).group(1):
        problems.append("armhf binary without the hard-float ABI")
    sections = output("readelf", "-S", "-W", binary)
    for section in (".comment", ".note "):
        if " %s" % section in sections:
            problems.append("binary keeps its %s section" % section.strip())


def check_docs(root, version, problems):
    doc = os.path.join(root, "usr/share/doc/find-can-port")
    copyright_text = open(os.path.join(doc, "copyright")).read()
    if not copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"):
        problems.append("copyright file is not in the machine-readable format")
    if "\nLicense: MIT\n" not in copyright_text or "Permission is hereby granted" not in copyright_text:
        problems.append("copyright file does not give the MIT licence")
    changelog = gzip.open(os.path.join(doc, "changelog.gz"), "rt").readline()
    if not changelog.startswith("find-can-port (%s) " % version):
        problems.append("changelog's latest entry is %r, want version %s" % (changelog.strip(), version))
    for name in ("find-can-port", "find-can-port-check", "find-can-port-path", "find-can-port-metrics"):
        page = gzip.open(os.path.join(root, "usr/share/man/man1/%s.1.gz" % name), "rt").read()
        if '"find-can-port %s"' % version not in page:
            problems.append("manual page %s does not carry version %s" % (name, version))
        if "/usr/share/doc/find-can-port/examples/" not in page:
            problems.append("manual page %s does not give the examples' path as the package installs them" % name)
    # The boot's files name the programs where the package puts them.
    unit = open(os.path.join(root, "usr/lib/systemd/system/find-can-port.service")).read()
    if "\nExecStart=/usr/lib/find-can-port/find-can-port-boot\n" not in unit:
        problems.append("the unit does not run /usr/lib/find-can-port/find-can-port-boot")
    script = open(os.path.join(root, "usr/lib/find-can-port/find-can-port-boot")).read()
    if "\npath_tool=/usr/bin/find-can-port-path\n" not in script:
        problems.append("find-can-port-boot does not call /usr/bin/find-can-port-path")
    hook = open(os.path.join(root, "usr/share/initramfs-tools/hooks/find-can-port")).read()
    for program in ("/usr/bin/find-can-port", "/usr/bin/find-can-port-check", "/usr/bin/find-can-port-path",
                    "/usr/lib/find-can-port/find-can-port-boot", "/usr/lib/find-can-port/find-can-port-initramfs"):
        if program + " " not in hook and program + ";" not in hook:
            problems.append("the initramfs hook does not copy %s" % program)
    module = os.path.join(root, "usr/lib/dracut/modules.d/90find-can-port")
    setup = open(os.path.join(module, "module-setup.sh")).read()
    for program in ("/usr/bin/find-can-port", "/usr/bin/find-can-port-check", "/usr/bin/find-can-port-path",
                    "/usr/lib/find-can-port/find-can-port-boot", "/usr/lib/find-can-port/find-can-port-initramfs"):
        if program + " " not in setup:
            problems.append("the dracut module does not install %s" % program)
    if '\n/usr/lib/find-can-port/find-can-port-initramfs "$NEWROOT" ' not in open(os.path.join(module,
                                                                                      "find-can-port.sh")).read():
        problems.append("the dracut hook does not run /usr/lib/find-can-port/find-can-port-initramfs with the root")


def package_problems(build, version, architecture, test):
    """Everything wrong with the package cpack makes of `build`."""
    problems = []
    with tempfile.TemporaryDirectory() as work:
        made = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                               "-B", work], capture_output=True, text=True)
        if made.returncode != 0:
            return ["cpack -G DEB:\n" + made.stdout + made.stderr]
        debs = glob.glob(os.path.join(work, "*.deb"))
        expected_name = "find-can-port_%s_%s.deb" % (version, architecture)
        if [os.path.basename(deb) for deb in debs] != [expected_name]:
            return ["package file: %s, want %s" % (debs, expected_name)]
        deb = debs[0]

        fields = {}
        for line in output("dpkg-deb", "-f", deb).splitlines():
            if not line.startswith(" "):
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        for name, want in (("Package", "find-can-port"), ("Version", version), ("Architecture", architecture),
                           ("Section", "utils"), ("Suggests", "can-utils, setserial")):
            if fields.get(name) != want:
                problems.append("%s is %r, want %r" % (name, fields.get(name), want))
        for name in ("Maintainer", "Description"):
            if not fields.get(name):
                problems.append("no %s field" % name)

        control = os.path.join(work, "control")
        subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
        with open(os.path.join(control, "triggers")) as triggers:
            if "activate-noawait update-initramfs" not in triggers.read().splitlines():
                problems.append("no trigger that makes the initramfs again")
        if not os.access(os.path.join(control, "postrm"), os.X_OK):
            problems.append("postrm is not executable")
        for name in ("postinst", "preinst"):
            if os.path.exists(os.path.join(control, name)):
                problems.append("a %s: installing must change nothing (the unit stays disabled)" % name)

        for line in output("dpkg-deb", "-c", deb).splitlines():
            mode, owner = line.split()[:2]
            if owner != "root/root":
                problems.append("%s is owned by %s" % (line.split()[-1], owner))

        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        found = {os.path.relpath(os.path.join(top, name), root)
                 for top, _, names in os.walk(root) for name in names}
        if found != set(FILES):
            return ["files %s, want %s" % (sorted(found), sorted(FILES))]
        for path, mode in FILES.items():
            got = os.stat(os.path.join(root, path)).st_mode & 0o777
            if got != mode:
                problems.append("%s has mode %o, want %o" % (path, got, mode))

        depends = fields.get("Depends", "")
        for name in ("find-can-port", "find-can-port-check"):
            binary = os.path.join(root, "usr/bin", name)
            check_binary(binary, architecture, problems)
            needed = [line for line in output("readelf", "-d", binary).splitlines() if "(NEEDED)" in line]
            if bool(needed) != bool(depends) or (needed and "libc6" not in depends):
                problems.append("Depends %r for %s's shared libraries %s" % (depends, name, needed))
        check_docs(root, version, problems)

        if shutil.which("lintian"):
            lint = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on", "error,warning,info,pedantic",
                                   deb], capture_output=True, text=True)
            tags = [line for line in lint.stdout.splitlines() if line.strip()]
            print("lintian: %s" % ("no tags" if not tags else "%d tags" % len(tags)))
            if lint.returncode != 0 or tags:
                problems.append("lintian (exit %d):\n      %s" % (lint.returncode, "\n      ".join(tags)))
        else:
            expected.cannot_run(test, "lintian is not installed (Debian package lintian)")
    return problems


# Beside the package's files in a tarball's folder.
TARBALL_EXTRA = {"INSTALL": 0o644, "README.md": 0o644, "LICENSE": 0o644}
# Files whose paths must be the tree's once installed: what systemd, the
# initramfs makers and a reader follow.
NAMING = ("usr/lib/systemd/system/find-can-port.service", "usr/lib/systemd/system/find-can-port-link.service",
          "usr/share/initramfs-tools/hooks/find-can-port",
          "usr/lib/dracut/modules.d/90find-can-port/module-setup.sh",
          "usr/lib/dracut/modules.d/90find-can-port/find-can-port.sh",
          "usr/lib/find-can-port/find-can-port-boot", "usr/lib/find-can-port/find-can-port-initramfs",
          "usr/share/man/man1/find-can-port.1.gz", "usr/share/man/man1/find-can-port-metrics.1.gz")
# A path of the package's own, as a file names it (a manual page escapes its hyphens).
OWN_PATH = re.compile(r"/[\w/.-]*?/(?:bin/find-can-port[\w-]*|lib/find-can-port/[\w-]+|doc/find-can-port/examples/[\w.-]*)")
# INSTALL's command that puts the tree in place.
COPY = re.compile(r"^\s+cp -R usr (\S+)$", re.M)


def tarball_problems(build, version, work):
    """packaging/tarball of BUILD into WORK; what is wrong with it."""
    made = subprocess.run(["packaging/tarball", build, "test-target", work], capture_output=True, text=True)
    if made.returncode != 0:
        return ["packaging/tarball failed (exit %d): %s" % (made.returncode, made.stderr[-2000:])]
    name = "find-can-port-%s-test-target" % version
    unpacked = os.path.join(work, "unpacked")
    os.makedirs(unpacked)
    subprocess.run(["tar", "-xzf", os.path.join(work, name + ".tar.gz"), "-C", unpacked], check=True)
    if os.listdir(unpacked) != [name]:
        return ["the tarball holds %s, want one folder %s" % (os.listdir(unpacked), name)]
    folder = os.path.join(unpacked, name)
    want = {**{path: mode for path, mode in FILES.items() if "/lintian/" not in path}, **TARBALL_EXTRA}
    found = {os.path.relpath(os.path.join(top, each), folder) for top, _, names in os.walk(folder) for each in names}
    problems = []
    if found != set(want):
        problems.append("missing %s, not wanted %s" % (sorted(set(want) - found), sorted(found - set(want))))
    for path in sorted(set(want) & found):
        got = os.stat(os.path.join(folder, path)).st_mode & 0o777
        if got != want[path]:
            problems.append("%s has mode %o, want %o" % (path, got, want[path]))
    if not os.path.isfile(os.path.join(folder, "INSTALL")):
        return problems + ["no INSTALL to say where the files go"]
    with open(os.path.join(folder, "INSTALL")) as install:
        text = install.read()
    copies = COPY.findall(text)
    if len(copies) != 1:
        return problems + ["INSTALL has %d lines 'cp -R usr DEST', want one: %r" % (len(copies), copies)]
    usr = copies[0].rstrip("/") + "/usr/"
    for path in NAMING:
        if not os.path.exists(os.path.join(folder, path)):
            continue
        if path.endswith(".gz"):
            with gzip.open(os.path.join(folder, path), "rt") as page:
                content = page.read().replace("\\-", "-")
        else:
            with open(os.path.join(folder, path)) as named:
                content = named.read()
        named_paths = sorted(set(OWN_PATH.findall(content)))
        if not named_paths:
            problems.append("%s names no path of the package's" % path)
        for named in named_paths:
            if not named.startswith(usr) or not os.path.exists(os.path.join(folder, "usr", named[len(usr):])):
                problems.append("%s names %s, which INSTALL's cp -R usr %s does not put there"
                                % (path, named, copies[0]))
    return problems


class Package(unittest.TestCase):
    build: str
    version: str
    architecture: str

    def test_package(self) -> None:
        self.assertEqual(package_problems(self.build, self.version, self.architecture, self), [])

    def test_tarball(self) -> None:
        with tempfile.TemporaryDirectory(prefix="fcp-tarball-") as work:
            self.assertEqual(tarball_problems(self.build, self.version, work), [])


def main():
    Package.build, Package.version, Package.architecture = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    return expected.run_tests(Package)


if __name__ == "__main__":
    sys.exit(main())
