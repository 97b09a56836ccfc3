# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Debian's kernel and busybox for a machine, through apt: the machine's own, or one of the test's.

For an architecture the machine's dpkg does not know, or another Debian
release, apt runs with a state, cache and lists of the test's own, from the
machine's sources; nothing of the machine's apt set-up is changed. The
packages are fetched with apt-get download and unpacked with dpkg-deb -x
into a cache folder; nothing is installed on the machine.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess

from tests.vm.machines import PC, Guest, Machine, VmError


def _apt_download(package: str, into: str, apt: tuple[str, ...] = ()) -> str:
    """Fetches one Debian package's file into `into` and unpacks it there."""
    done = subprocess.run(["apt-get", *apt, "download", package], cwd=into, capture_output=True, text=True)
    debs = [name for name in os.listdir(into) if name.endswith(".deb")]
    if done.returncode != 0 or len(debs) != 1:
        raise VmError("apt-get download %s: %s" % (package, done.stderr.strip() or debs))
    subprocess.run(["dpkg-deb", "-x", os.path.join(into, debs[0]), os.path.join(into, "root")], check=True)
    return os.path.join(into, "root")


def debian_source() -> tuple[str, str]:
    """The URI and signing keyring of the machine's own Debian archive (its main suite's source)."""
    codename = subprocess.run(["sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"], capture_output=True,
                              text=True).stdout.strip()
    stanzas = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as sources:
            stanzas += sources.read().split("\n\n")
    for stanza in stanzas:
        fields = dict(line.split(":", 1) for line in stanza.splitlines() if ":" in line and not line.startswith("#"))
        fields = {name.strip(): value.strip() for name, value in fields.items()}
        if codename in fields.get("Suites", "").split() and "deb" in fields.get("Types", "").split():
            return fields["URIs"].split()[0], fields.get("Signed-By", "")
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as sources:
            for line in sources:
                words = re.sub(r"\[[^]]*\]", "", line).split()
                if len(words) >= 3 and words[0] == "deb" and words[2] == codename:
                    return words[1], ""
    raise VmError("no source for Debian %s in the machine's apt sources" % codename)


def _private_apt(cache: str, arch: str, suite: str) -> tuple[str, ...]:
    """apt options for a state, cache and lists of the test's own, for `arch` alone, from the machine's sources.

    For an architecture the machine's dpkg does not know, or another Debian
    release: nothing of the machine's apt set-up is changed, and its package
    lists are its own. With `suite`, the machine's own archive's `suite`.
    """
    root = os.path.join(cache, "apt-%s%s" % (arch, "-" + suite if suite else ""))
    options = ("-o", "Dir::State=" + os.path.join(root, "state"), "-o", "Dir::Cache=" + os.path.join(root, "cache"),
               "-o", "Dir::State::status=" + os.path.join(root, "status"), "-o", "APT::Architecture=" + arch,
               "-o", "APT::Architectures=" + arch, "-o", "Dir::Etc::Preferences=/dev/null",
               "-o", "Dir::Etc::PreferencesParts=" + os.path.join(root, "none"))
    if suite:
        options += ("-o", "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=" + os.path.join(root, "sources"))
    if not os.path.exists(os.path.join(root, "updated")):
        for folder in ("state/lists/partial", "cache/archives/partial", "none", "sources"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        open(os.path.join(root, "status"), "w").close()
        if suite:
            uri, keyring = debian_source()
            with open(os.path.join(root, "sources", "debian.sources"), "w") as out:
                out.write("Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n%s" % (
                    uri, suite, "Signed-By: %s\n" % keyring if keyring else ""))
        done = subprocess.run(["apt-get", *options, "update"], capture_output=True, text=True)
        if done.returncode != 0:
            raise VmError("apt-get update for %s: %s" % (arch, done.stderr.strip()[-2000:]))
        open(os.path.join(root, "updated"), "w").close()
    return options


def _apt_for(cache: str, machine: Machine) -> tuple[tuple[str, ...], str]:
    """apt's options for the machine's packages, and the suffix that names their architecture."""
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True).stdout.split()
    if machine.suite:
        return _private_apt(cache, machine.arch, machine.suite), ""
    if machine.arch == native:
        return (), ""
    if machine.arch in foreign:
        return (), ":" + machine.arch  # dpkg knows it already (the release needs its libraries)
    return _private_apt(cache, machine.arch, ""), ""


def _download_size(package: str, apt: tuple[str, ...]) -> str:
    """The size of the package's file, as apt-cache knows it, in words."""
    shown = subprocess.run(["apt-cache", *apt, "show", "--no-all-versions", package], capture_output=True,
                           text=True).stdout
    found = re.search(r"^Size: (\d+)$", shown, re.MULTILINE)
    return "%.0f MB" % (int(found.group(1)) / 1e6) if found else "size unknown"


def _kernel_package(machine: Machine, apt: tuple[str, ...], suffix: str) -> str:
    """The versioned package behind the kernel's, e.g. linux-image-6.1.0-59-amd64."""
    name = machine.kernel + suffix
    depends = subprocess.run(["apt-cache", *apt, "depends", name], capture_output=True, text=True).stdout
    found = re.search(r"Depends: (linux-image-[^\s:]+)", depends)
    if not found:
        raise VmError("apt-cache knows no %s (run apt-get update)" % name)
    return found.group(1)


def prepare(cache: str, machine: Machine = PC, more_modules: tuple[str, ...] = ()) -> Guest:
    """Debian's kernel and busybox for the machine, from the cache or fetched into it; the
    guest loads `more_modules` too (a USB serial adapter's driver, say)."""
    os.makedirs(cache, exist_ok=True)
    apt, suffix = _apt_for(cache, machine)
    kernel_package = _kernel_package(machine, apt, suffix)
    kernel_dir = os.path.join(cache, kernel_package)
    if not os.path.isdir(os.path.join(kernel_dir, "root")):
        shutil.rmtree(kernel_dir, ignore_errors=True)
        os.makedirs(kernel_dir)
        print("fetching Debian's kernel package %s (%s) with apt-get download into %s; later runs reuse it" % (
            kernel_package + suffix, _download_size(kernel_package + suffix, apt), kernel_dir), flush=True)
        _apt_download(kernel_package + suffix, kernel_dir, apt)
    busybox_dir = os.path.join(cache, "busybox-static" if machine == PC else "busybox-static-" + machine.arch)
    if not os.path.isdir(os.path.join(busybox_dir, "root")):
        shutil.rmtree(busybox_dir, ignore_errors=True)
        os.makedirs(busybox_dir)
        _apt_download("busybox-static" + suffix, busybox_dir, apt)

    root = os.path.join(kernel_dir, "root")
    kernels = [name for name in os.listdir(os.path.join(root, "boot")) if re.match(r"vmlinu[xz]-", name)]
    if len(kernels) != 1:
        raise VmError("no single kernel in %s: %s" % (kernel_package, kernels))
    available = {name[:-3]: os.path.join(top, name)
                 for modules in ("lib/modules", "usr/lib/modules")
                 for top, _, names in os.walk(os.path.join(root, modules)) for name in names
                 if name.endswith(".ko")}
    busybox = [path for path in (os.path.join(busybox_dir, "root", folder, "busybox") for folder in ("bin", "usr/bin"))
               if os.path.exists(path)]
    if not busybox:
        raise VmError("no busybox in %s" % busybox_dir)
    return Guest(os.path.join(root, "boot", kernels[0]), _load_order(available, machine.modules + more_modules),
                 busybox[0], machine, cache)


def _load_order(available: dict[str, str], wanted: tuple[str, ...]) -> list[str]:
    """The modules' files, each after those it depends on (its .modinfo "depends=")."""
    order: list[str] = []

    def visit(name: str) -> None:
        if name in order:
            return
        if name not in available:
            raise VmError("the kernel has no module %s" % name)
        with open(available[name], "rb") as module:
            found = re.search(rb"depends=([\w,-]*)\0", module.read())
        for needed in filter(None, (found.group(1).decode() if found else "").split(",")):
            visit(needed)
        order.append(name)

    for name in wanted:
        visit(name)
    return [available[name] for name in order]
