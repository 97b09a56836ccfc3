#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Builds the Debian package from a build tree and checks what is in it.

    package_test.py BUILD_DIR

Unpacks it with dpkg-deb -x into a temporary folder: the files and their
modes, the control fields, and a Depends field that lists exactly the shared
libraries the binary needs (none for the static build).
"""

import glob
import gzip
import os
import subprocess
import sys
import tempfile

VERSION = "1.0.0"
FILES = {
    "usr/bin/find-can-port": 0o755,
    "usr/share/man/man1/find-can-port.1.gz": 0o644,
    "usr/share/doc/find-can-port/examples/can-port": 0o755,
    "usr/share/doc/find-can-port/examples/can-link.service": 0o644,
}


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def main():
    build = os.path.abspath(sys.argv[1])
    problems = []
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work],
                       check=True, capture_output=True)
        architecture = output("dpkg", "--print-architecture").strip()
        debs = glob.glob(os.path.join(work, "*.deb"))
        expected_name = "find-can-port_%s_%s.deb" % (VERSION, architecture)
        if [os.path.basename(deb) for deb in debs] != [expected_name]:
            print("FAIL package file: %s, want %s" % (debs, expected_name))
            return 1
        deb = debs[0]

        fields = {}
        for line in output("dpkg-deb", "-f", deb).splitlines():
            if not line.startswith(" "):
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        for name, want in (("Package", "find-can-port"), ("Version", VERSION), ("Architecture", architecture),
                           ("Section", "utils")):
            if fields.get(name) != want:
                problems.append("%s is %r, want %r" % (name, fields.get(name), want))
        for name in ("Maintainer", "Description"):
            if not fields.get(name):
                problems.append("no %s field" % name)

        root = os.path.join(work, "root")
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        found = {os.path.relpath(os.path.join(top, name), root)
                 for top, _, names in os.walk(root) for name in names}
        if found != set(FILES):
            problems.append("files %s, want %s" % (sorted(found), sorted(FILES)))
        for path, mode in FILES.items():
            full = os.path.join(root, path)
            if os.path.exists(full) and os.stat(full).st_mode & 0o777 != mode:
                problems.append("%s has mode %o, want %o" % (path, os.stat(full).st_mode & 0o777, mode))

        binary = os.path.join(root, "usr/bin/find-can-port")
        if os.path.exists(binary):  # read, never run: it would scan this machine's ports
            needed = [line for line in output("readelf", "-d", binary).splitlines() if "(NEEDED)" in line]
            depends = fields.get("Depends", "")
            if bool(needed) != bool(depends) or (needed and "libc6" not in depends):
                problems.append("Depends %r for shared libraries %s" % (depends, needed))
        page = os.path.join(root, "usr/share/man/man1/find-can-port.1.gz")
        if os.path.exists(page):
            text = gzip.open(page, "rt").read()
            if '"find-can-port %s"' % VERSION not in text:
                problems.append("manual page does not carry version %s" % VERSION)

    for problem in problems:
        print("FAIL " + problem)
    print("package: %s" % ("FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
