#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The manual page and the examples cannot rot.

    python3 -m tests.package.docs_test MANUAL_PAGE EXAMPLES_DIR README [OTHER_PAGE...]   (from the top of the tree)

The pages render without warnings (mandoc -T lint where installed, and
groff -ww); the shipped shell scripts pass sh -n, and the shipped unit and
the example unit systemd-analyze verify where that is installed; the unit
the page shows is the example's own lines, and the README shows how the
boot unit and the initramfs hook are turned on. The README's first 40
lines say whether it is safe to try and name the two safe things (the
check, the demo); "From a clone" names every file the dev build's stage
install holds; the pages' SEE ALSO name each other both ways; the demo and
the release answer their options before they install or build anything,
and the demo configures without GoogleTest.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.lib import expected
from tests.lib.stand_ins import doing, put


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
        metrics = [os.path.join(os.path.dirname(built), "find-can-port-metrics." + kind) for kind in ("service", "timer")]
        for unit in (built, link, *metrics, os.path.join(self.examples, "can-link.service")):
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
            "packaging/release": ("--werror", "--no-tests", "--arch", "--help", "--version"),
            "tests/sandbox/demo": ("--raw-flags", "--help", "--version"),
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

    def test_the_scripts_answer_their_options_before_building(self) -> None:
        top = os.path.dirname(os.path.abspath(self.readme))
        # A cmake and an apt-get that leave a mark: a script that installs or builds first is seen doing it.
        with tempfile.TemporaryDirectory() as bin_dir:
            mark = os.path.join(bin_dir, "ran")
            for program in ("cmake", "apt-get"):
                put(os.path.join(bin_dir, program), doing(record=mark, status=1))
            env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"])
            demo = "usage: tests/sandbox/demo [--raw-flags]\n       tests/sandbox/demo --help | --version\n"
            release = ("usage: packaging/release [--werror] [--no-tests] [--arch ARCH...]\n"
                       "       packaging/release --help | --version\n")
            # the script, its arguments, status, how standard output starts, standard error
            cases = [
                ("tests/sandbox/demo", ["--help"], 0, demo, ""),
                ("tests/sandbox/demo", ["-h"], 0, demo, ""),
                ("tests/sandbox/demo", ["--version"], 0, "tests/sandbox/demo 1.", ""),
                ("tests/sandbox/demo", ["--bogus"], 2, "", "tests/sandbox/demo: unrecognized option '--bogus'\n" + demo),
                ("tests/sandbox/demo", ["--help=x"], 2, "",
                 "tests/sandbox/demo: option '--help' doesn't allow an argument\n" + demo),
                ("tests/sandbox/demo", ["5=queued"], 2, "", "tests/sandbox/demo: unexpected argument '5=queued'\n" + demo),
                ("tests/sandbox/demo", ["--", "--raw-flags"], 2, "",
                 "tests/sandbox/demo: unexpected argument '--raw-flags'\n" + demo),
                ("tests/sandbox/demo", ["x\x1b[2Jy"], 2, "", "tests/sandbox/demo: unexpected argument 'x?[2Jy'\n" + demo),
                ("packaging/release", ["--help"], 0, release, ""),
                ("packaging/release", ["-h"], 0, release, ""),
                ("packaging/release", ["--version"], 0, "packaging/release 1.", ""),
                ("packaging/release", ["--bogus"], 2, "", "packaging/release: unrecognized option '--bogus'\n" + release),
                ("packaging/release", ["--arch"], 2, "", "packaging/release: option '--arch' requires an argument\n" + release),
                ("packaging/release", ["--arch", "--werror"], 2, "",
                 "packaging/release: option '--arch' requires an argument\n" + release),
                ("packaging/release", ["--arch=x86"], 2, "", "packaging/release: invalid argument 'x86' for '--arch': "
                 "one of amd64 i386 arm64 armhf riscv64\n" + release),
                ("packaging/release", ["--arch", "amd64", "sparc"], 2, "", "packaging/release: invalid argument 'sparc' "
                 "for '--arch': one of amd64 i386 arm64 armhf riscv64\n" + release),
                ("packaging/release", ["--werror=yes"], 2, "",
                 "packaging/release: option '--werror' doesn't allow an argument\n" + release),
                ("packaging/release", ["--", "amd64"], 2, "", "packaging/release: unexpected argument 'amd64'\n" + release),
                ("packaging/release", ["--arch=\x1b]0;x\x07"], 2, "",
                 "packaging/release: invalid argument '?]0;x?' for '--arch': one of amd64 i386 arm64 armhf riscv64\n"
                 + release),
            ]
            for script, arguments, status, stdout, stderr in cases:
                with self.subTest(" ".join([script] + arguments)):
                    done = subprocess.run([os.path.join(top, script), *arguments],
                                          capture_output=True, text=True, env=env, timeout=60)
                    self.assertEqual((done.returncode, done.stdout[:len(stdout)], done.stderr),
                                     (status, stdout, stderr))
                    self.assertFalse(os.path.exists(mark), "it ran cmake or apt-get first")
            for script, words in (("tests/sandbox/demo", ("--raw-flags", "Exit status:", "  0  ", "  2  ")),
                                  ("packaging/release", ("--arch ARCH...", "--no-tests", "--werror", "build/dist",
                                                         "Exit status:", "  0  ", "  1  ", "  2  "))):
                done = subprocess.run([os.path.join(top, script), "--help"], capture_output=True, text=True, env=env,
                                      timeout=60)
                for word in words:
                    with self.subTest("%s --help names %s" % (script, word)):
                        self.assertIn(word, done.stdout)

    def test_the_demo_configures_without_the_tests_packages(self) -> None:
        # The demo's own configure line, into a folder of the test's, with GoogleTest (the
        # test job's libgtest-dev) made unfindable: the demo job does not install it.
        top = os.path.dirname(os.path.abspath(self.readme))
        script = open(os.path.join(top, "tests", "sandbox", "demo")).read()
        line = re.search(r"^\s*(cmake -S \. -B build/demo [^&\n]*?)\s*(?:&&|$)", script, re.MULTILINE)
        self.assertIsNotNone(line, "no configure line in tests/sandbox/demo")
        with tempfile.TemporaryDirectory() as build:
            command = line.group(1).split() + ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
            command[command.index("build/demo")] = build
            done = subprocess.run(command, cwd=top, capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])

    def test_first_contact(self) -> None:
        """The README's first screen: what it is, whether it is safe to try, the two safe things to try."""
        readme = open(self.readme).read()
        first = "\n".join(readme.splitlines()[:40])
        for words in ("`find-can-port-check` opens no port", "`tests/sandbox/demo`", "private `/dev`",
                      "## Is it safe to try?", "`--help` included, is ignored"):
            with self.subTest("the first 40 lines say " + words):
                self.assertIn(words, first)
        use = section(readme, "## Use")
        for row in ("| 0 to 8 |", "| 100 |"):
            with self.subTest("the tool's exit statuses under Use: " + row):
                self.assertIn(row, use)

    def test_from_a_clone_names_every_installed_file(self) -> None:
        # The dev build's stage (install_to_stage): its prefix stands for /usr/local, where
        # the initramfs-tools files go to /etc/initramfs-tools instead (boot/install.cmake).
        stage = os.path.join(os.path.dirname(os.path.dirname(self.page)), "stage")
        self.assertTrue(os.path.isdir(stage), "no stage install in " + stage)
        installed = []
        for top, _, names in os.walk(stage):
            for name in names:
                relative = os.path.relpath(os.path.join(top, name), stage)
                if relative.startswith("share/initramfs-tools/"):
                    installed.append("/etc/" + relative[len("share/"):])
                else:
                    installed.append("/usr/local/" + relative)
        self.assertIn("/usr/local/bin/find-can-port", installed)
        clone = section(open(self.readme).read(), "### From a clone")
        for path in sorted(installed):
            with self.subTest("From a clone names " + path):
                self.assertIn("`%s`" % path, clone)

    def test_see_also_both_ways(self) -> None:
        pages = [self.page] + self.other_pages
        ours = {re.sub(r"\.(\d)$", r"(\1)", os.path.basename(page)) for page in pages}
        named = {re.sub(r"\.(\d)$", r"(\1)", os.path.basename(page)): see_also(page) for page in pages}
        wanted = {name: ours - {name} for name in ours}
        wanted["find-can-port-link(8)"] |= {"slcand(8)", "candump(1)"}
        wanted["find-can-port(1)"] |= {"slcand(8)", "candump(1)"}
        wanted["find-can-port-path(1)"] |= {"slcand(8)"}
        wanted["find-can-port-check(1)"] |= {"setserial(8)"}
        for name in sorted(ours):
            with self.subTest("SEE ALSO of " + name):
                self.assertEqual(sorted(wanted[name] - named[name]), [])
            with self.subTest("SEE ALSO of %s names only pages that ship" % name):
                self.assertEqual(sorted(page for page in named[name] - ours if page.startswith("find-can-port")), [])
        # The programs the examples run are ones the package suggests.
        top = os.path.dirname(os.path.abspath(self.readme))
        with open(os.path.join(top, "packaging", "debian.cmake")) as cmake:
            suggests = re.search(r'CPACK_DEBIAN_PACKAGE_SUGGESTS "?([^")]*)', cmake.read()).group(1)
        suggested = {name.strip() for name in suggests.split(",")}
        for example in sorted(name for name in os.listdir(self.examples)
                              if os.path.isfile(os.path.join(self.examples, name))):
            for program in re.findall(r'RUN\+="/(?:usr/)?s?bin/([\w-]+)', open(os.path.join(self.examples, example)).read()):
                with self.subTest("%s runs %s, which the package suggests" % (example, program)):
                    self.assertIn(program, suggested)
                    self.assertIn("Debian package " + program, open(os.path.join(self.examples, example)).read())


def section(markdown, heading):
    """The text under a heading, up to the next heading of its level or above."""
    level = heading.split(" ")[0]
    start = markdown.index(heading + "\n")
    ends = [markdown.find("\n" + "#" * depth + " ", start + 1) for depth in range(1, len(level) + 1)]
    ends = [end for end in ends if end != -1]
    return markdown[start:min(ends) if ends else len(markdown)]


def see_also(page):
    """The pages a manual page's SEE ALSO names, as name(section)."""
    text = open(page).read().replace("\\-", "-")
    found = re.search(r"^\.SH SEE ALSO\n(.*?)(?=^\.SH |\Z)", text, re.MULTILINE | re.DOTALL)
    return set("%s(%s)" % name for name in re.findall(r"^\.BR ([\w.-]+) \((\d)\)", found.group(1), re.MULTILINE)) \
        if found else set()


def main() -> int:
    Docs.page, Docs.examples, Docs.readme = sys.argv[1:4]
    Docs.other_pages = sys.argv[4:]
    return expected.run_tests(Docs)


if __name__ == "__main__":
    sys.exit(main())
