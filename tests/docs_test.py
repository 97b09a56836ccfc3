#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The manual page and the examples cannot rot.

    docs_test.py MANUAL_PAGE EXAMPLES_DIR README [OTHER_PAGE...]

The page renders without warnings (mandoc -T lint where installed, and
groff -ww); the shell example passes sh -n and the unit systemd-analyze
verify where that is installed; and the snippets the page and the README
show are the example files' own lines.
"""

import os
import shutil
import subprocess
import sys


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


def main():
    page, examples, readme = sys.argv[1:4]
    other_pages = sys.argv[4:]
    script = os.path.join(examples, "can-port")
    unit = os.path.join(examples, "can-link.service")
    checks = [("groff -ww %s" % os.path.basename(each), run("groff", "-ww", "-man", "-z", each))
              for each in [page] + other_pages]
    checks.append(("sh -n", run("sh", "-n", script)))
    optional = tuple(("mandoc -T lint %s" % os.path.basename(each), "mandoc", "mandoc", ("mandoc", "-T", "lint", each))
                     for each in [page] + other_pages)
    optional += (("systemd-analyze verify", "systemd-analyze", "systemd", ("systemd-analyze", "verify", unit)),)
    for name, program, package, command in optional:
        if shutil.which(program):
            checks.append((name, run(*command)))
        elif os.environ.get("CI") == "true":
            checks.append((name, (False, "not installed (Debian package %s); CI needs it" % package)))
        else:
            print("SKIP %s: not installed (Debian package %s)" % (name, package))

    shown = displayed_lines(page)
    for name, lines in (("can-port", body(script)), ("can-link.service", body(unit, "[Service]"))):
        missing = [line for line in lines if line not in shown]
        checks.append(("manual page shows %s" % name, (not missing, "not in the page: %s" % missing)))
    readme_lines = open(readme).read().splitlines()
    missing = [line for line in body(script) if line not in readme_lines]
    checks.append(("README shows can-port", (not missing, "not in the README: %s" % missing)))

    failed = 0
    for name, (ok, detail) in checks:
        print("%s %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail))
        failed += not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
