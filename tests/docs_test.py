#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The manual page and the examples cannot rot.

    python3 -m tests.docs_test MANUAL_PAGE EXAMPLES_DIR README [OTHER_PAGE...]   (from the top of the tree)

The pages render without warnings (mandoc -T lint where installed, and
groff -ww); the shipped shell scripts pass sh -n, and the shipped unit and
the example unit systemd-analyze verify where that is installed; the unit
the page shows is the example's own lines, and the README shows how the
boot unit and the initramfs hook are turned on.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

from tests.lib import expected


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode == 0 and not done.stderr.strip(), (done.stdout + done.stderr).strip()


def displayed_lines(page):
    """The lines of the page's .nf/.fi displays, with the roff escapes undone."""
    lines, inside = [], False
    for line in open(page).read().splitlines():
        if line == ".nf":
            inside = True
        elif line == ".fi":
            inside = False
        elif inside:
            lines.append(line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\"))
    return lines


def body(path, section=None):
    """A file's lines without comments or blanks; only `section` of a unit file."""
    lines, current = [], None
    for line in open(path).read().splitlines():
        if line.startswith("["):
            current = line
        if line.strip() and not line.startswith("#") and section in (None, current):
            lines.append(line)
    return lines


class Docs(unittest.TestCase):
    page: str
    other_pages: list[str]
    examples: str
    readme: str

    def test_pages_render_without_warnings(self) -> None:
        for each in [self.page] + self.other_pages:
            with self.subTest("groff -ww " + os.path.basename(each)):
                self.assertEqual(run("groff", "-ww", "-man", "-z", each), (True, ""))
            with self.subTest("mandoc -T lint " + os.path.basename(each)):
                if not shutil.which("mandoc"):
                    expected.cannot_run(self, "mandoc is not installed (Debian package mandoc)")
                self.assertEqual(run("mandoc", "-T", "lint", each), (True, ""))

    def test_examples_are_valid(self) -> None:
        top = os.path.dirname(self.examples)
        for script in ("scripts/find-can-port-path", "scripts/find-can-port-metrics", "examples/find_can_port.fact",
                       "boot/find-can-port-boot.in", "boot/initramfs/hooks/find-can-port.in",
                       "boot/initramfs/scripts/init-bottom/find-can-port", "boot/initramfs/find-can-port-initramfs.in",
                       "boot/find-can-port-link"):
            with self.subTest("sh -n " + script):
                self.assertEqual(run("sh", "-n", os.path.join(top, script)), (True, ""))
        # The shipped unit as configured for this build, and the site's example.
        built = os.path.join(os.path.dirname(os.path.dirname(self.page)), "boot", "find-can-port.service")
        link = os.path.join(os.path.dirname(built), "find-can-port-link.service")
        for unit in (built, link, os.path.join(self.examples, "can-link.service")):
            with self.subTest("systemd-analyze verify " + os.path.basename(unit)):
                if not shutil.which("systemd-analyze"):
                    expected.cannot_run(self, "systemd-analyze is not installed (Debian package systemd)")
                # --man=no: the page the unit names is installed with it, not yet here.
                ok, detail = run("systemd-analyze", "verify", "--man=no", unit)
                self.assertTrue(ok, detail)

    def test_the_snippets_are_the_examples_own_lines(self) -> None:
        unit = body(os.path.join(self.examples, "can-link.service"), "[Service]")
        shown = displayed_lines(self.page)
        readme = open(self.readme).read()
        with self.subTest("manual page shows can-link.service"):
            self.assertEqual([line for line in unit + ["After=find-can-port.service"] if line not in shown], [])
        for line in ("systemctl enable find-can-port.service", "FIND_CAN_PORT=y",
                     "echo FIND_CAN_PORT=y >/etc/initramfs-tools/conf.d/find-can-port"):
            with self.subTest("README shows " + line):
                self.assertTrue(line in readme, "the README does not show %r" % line)


    def test_what_the_documents_name_exists(self) -> None:
        top = os.path.dirname(os.path.abspath(self.readme))
        documents = [self.readme, os.path.join(top, "CONTRIBUTING.md"), os.path.join(top, "bench", "RESULTS.md")]
        text = {path: open(path).read() for path in documents}
        # The tree's own paths, as the documents write them: `tests/vm/vm.py`, `packaging/arches`.
        folders = ("src", "check", "tests", "bench", "packaging", "man", "boot", "scripts", "examples", "setup", "cmake")
        named = {path: set(re.findall(r"`((?:%s)/[\w./-]*[\w/])`" % "|".join(folders), words))
                 for path, words in text.items()}
        for path, files in named.items():
            for name in sorted(files):
                with self.subTest("%s names %s" % (os.path.basename(path), name)):
                    self.assertTrue(os.path.exists(os.path.join(top, name.split(" ")[0])), name)
        usage = {
            "find-can-port-check": ("--json", "--prometheus", "--safe-to-scan", "--help", "--version"),
            "find-can-port-metrics": ("--directory", "--help"),
            "find-can-port-path": ("--force", "--wait", "--help"),
            "packaging/release": ("--werror", "--no-tests", "--arch"),
        }
        for path, words in text.items():
            for program, options in usage.items():
                for option in re.findall(r"%s (--[a-z-]+)" % re.escape(program), words):
                    with self.subTest("%s shows %s %s" % (os.path.basename(path), program, option)):
                        self.assertIn(option, options)
        with open(os.path.join(top, "tests", "CMakeLists.txt")) as tests:
            labels = set(re.findall(r"LABELS ([\w-]+)", tests.read()))
        for path, words in text.items():
            for label in re.findall(r"ctest [^`]*-L '?\^?([\w-]+)\$?'?", words):
                with self.subTest("%s names the label %s" % (os.path.basename(path), label)):
                    self.assertIn(label, labels)


def main() -> int:
    Docs.page, Docs.examples, Docs.readme = sys.argv[1:4]
    Docs.other_pages = sys.argv[4:]
    return expected.run_tests(Docs)


if __name__ == "__main__":
    sys.exit(main())
