#!/usr/bin/env python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Run the installed find-can-port against simulated serial ports.

The tool runs, unchanged and called by its path, in a private mount namespace
whose /dev holds only the ports of one scenario: pseudo-terminal slaves played
by adapter-sim, regular files, FIFOs, directories, or ports the running user
may not open. Every mount is made inside that namespace and goes with it; the
real /dev and its /dev/ttyS* are never opened or changed.

As root the namespace comes from `unshare --mount`; as another user from
`unshare --user --map-root-user --mount` where the kernel allows it.

Used as a module by the scenario suite and the timing script, and as a command:

    fcp_sandbox.py --binary BIN --sim SIM [--user nobody] [--] PORT=KIND... [-- ARGS...]

where KIND is a simulator mode (adapter, queued, standing, silent, echo, capital-x,
flood, hangup; add :cooked for a cooked line, :DELAY for a reply delay in
microseconds), or file, fifo, dir, denied.
"""

import argparse
import dataclasses
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

SIM_MODES = ("adapter", "queued", "standing", "silent", "echo", "capital-x", "flood", "hangup")
OTHER_KINDS = ("file", "fifo", "dir", "denied")
SERIAL_MAJOR = 4  # the kernel's ttyS devices; never to be seen in the sandbox
INNER_FAILURE = 125


class SandboxError(Exception):
    """The sandbox could not be set up; the tool was not run."""


@dataclasses.dataclass
class Port:
    """What stands at /dev/ttyS<n>."""

    kind: str  # a simulator mode, or file, fifo, dir, denied
    delay_us: int = 0
    line: str = "raw"  # raw or cooked, for simulated ports


@dataclasses.dataclass
class PortReport:
    received: bytes  # every byte the tool wrote to the port
    initial: dict  # the line settings the port started with: ispeed, ospeed, iflag, ...
    settings: dict  # the line settings left on it


@dataclasses.dataclass
class Result:
    status: int
    stdout: str
    ports: dict  # index -> PortReport, for simulated ports
    stderr: str = ""
    trace: list = None  # with trace=True: ("open" | "open failed" | "close", "ttySn") in order


def can_run():
    """None when this user can make the sandbox, otherwise why not."""
    if os.geteuid() == 0:
        return None
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "no user namespace for this user: " + probe.stderr.strip()
    return None


def _start_sim(sim, port):
    command = [sim, "silent" if port.kind == "denied" else port.kind, "--line", port.line]
    if port.delay_us:
        command += ["--delay-us", str(port.delay_us)]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    ready = process.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "slave":
        process.kill()
        raise SandboxError("adapter-sim did not start: %r" % ready)
    return process, ready[1]


def _stop_sim(process):
    process.send_signal(signal.SIGTERM)
    out, _ = process.communicate(timeout=10)
    report = {}
    for line in out.splitlines():
        word, _, rest = line.partition(" ")
        report[word] = rest

    def settings(line):
        return {name: int(value, 0) for name, _, value in (field.partition("=") for field in line.split())}

    return PortReport(bytes.fromhex(report.get("received", "")),
                      settings(report.get("initial", "")), settings(report.get("settings", "")))


def run(binary, sim, ports, args=(), user=None, timeout=30, trace=False, emulator=None):
    """Runs the tool once against `ports` (index -> Port) and reports.

    `user` names an unprivileged account to run the tool as (needed where a
    port must be refused: root ignores file modes). With `trace`, the tool
    runs under strace and the result lists when each port was opened and
    closed. `emulator` names the program that runs a binary built for
    another architecture (qemu-aarch64-static, say).
    """
    binary = os.path.abspath(binary)
    if not os.access(binary, os.X_OK):
        raise SandboxError("no tool at " + binary)
    why_not = can_run()
    if why_not:
        raise SandboxError(why_not)
    if user is not None and os.geteuid() != 0:
        raise SandboxError("running the tool as another user needs root")

    work = tempfile.mkdtemp(prefix="fcp-sandbox-")
    os.chmod(work, 0o755)  # reachable by an unprivileged tool
    sims = {}
    try:
        entries = []
        for index, port in sorted(ports.items()):
            name = "ttyS%d" % index
            if port.kind in SIM_MODES or port.kind == "denied":
                sims[index], slave = _start_sim(sim, port)
                os.chmod(slave, 0o600 if port.kind == "denied" else 0o666)
                entries.append((name, "bind", slave))
            elif port.kind in OTHER_KINDS:
                entries.append((name, port.kind, None))
            else:
                raise SandboxError("unknown port kind " + port.kind)

        plan = {
            "work": work,
            "entries": entries,
            "binary": binary,
            "args": list(args),
            "emulator": emulator,
            "user": None if user is None else list(pwd.getpwnam(user)[2:4]),
            "host_namespace": os.readlink("/proc/self/ns/mnt"),
            "trace": os.path.join(work, "trace") if trace else None,
        }
        plan_path = os.path.join(work, "plan.json")
        with open(plan_path, "w") as out:
            json.dump(plan, out)

        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare[1:1] = ["--user", "--map-root-user"]
        try:
            completed = subprocess.run(unshare + [sys.executable, os.path.abspath(__file__), "--inside", plan_path],
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise SandboxError("the run did not end within %d s" % timeout) from None
        if completed.returncode == INNER_FAILURE or b"fcp-sandbox:" in completed.stderr:
            raise SandboxError(completed.stderr.decode(errors="replace").strip())
        reports = {index: _stop_sim(process) for index, process in sims.items()}
        sims.clear()
        return Result(completed.returncode, completed.stdout.decode(errors="replace"), reports,
                      completed.stderr.decode(errors="replace"), _port_events(plan["trace"]) if trace else None)
    finally:
        for process in sims.values():
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


def _port_events(trace_path):
    """The opens and closes of /dev/ttyS* in an strace log, in order."""
    events, open_ports = [], {}  # fd -> port
    with open(trace_path) as log:
        for line in log:
            opened = re.search(r'openat\(AT_FDCWD, "/dev/(ttyS\d+)", [^)]*\) = (-?\d+)', line)
            closed = re.search(r"close\((\d+)\)", line)
            if opened:
                fd = int(opened.group(2))
                events.append(("open" if fd >= 0 else "open failed", opened.group(1)))
                if fd >= 0:
                    open_ports[fd] = opened.group(1)
            elif closed and int(closed.group(1)) in open_ports:
                events.append(("close", open_ports.pop(int(closed.group(1)))))
    return events


def _inside(plan_path):
    """In the new mount namespace: build /dev from the plan, then become the tool."""
    with open(plan_path) as source:
        plan = json.load(source)

    def refuse(why):
        sys.stderr.write("fcp-sandbox: %s\n" % why)
        sys.exit(INNER_FAILURE)

    if os.readlink("/proc/self/ns/mnt") == plan["host_namespace"]:
        refuse("not in a private mount namespace; nothing was mounted")

    def mount(*words):
        done = subprocess.run(["mount", *words], capture_output=True, text=True)
        if done.returncode != 0:
            refuse("mount %s: %s" % (" ".join(words), done.stderr.strip()))

    dev = os.path.join(plan["work"], "dev")
    os.mkdir(dev)
    mount("-t", "tmpfs", "-o", "mode=0755", "fcp-dev", dev)
    for name, kind, source in plan["entries"]:
        path = os.path.join(dev, name)
        if kind == "bind":
            open(path, "w").close()
            mount("--bind", source, path)
        elif kind == "file":
            open(path, "w").close()
            os.chmod(path, 0o666)
        elif kind == "fifo":
            os.mkfifo(path)
            os.chmod(path, 0o666)
        elif kind == "dir":
            os.mkdir(path)

    emulator = [plan["emulator"]] if plan["emulator"] else []
    command = emulator + [plan["binary"]] + plan["args"]
    if plan["user"] is not None:
        # The build tree may sit below folders only root can enter.
        bin_dir = os.path.join(plan["work"], "bin")
        os.mkdir(bin_dir)
        mount("-t", "tmpfs", "-o", "mode=0755", "fcp-bin", bin_dir)
        tool = os.path.join(bin_dir, os.path.basename(plan["binary"]))
        open(tool, "w").close()
        mount("--bind", "-o", "ro", plan["binary"], tool)
        uid, gid = plan["user"]
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"] + emulator + [tool] + plan["args"]
    if plan["trace"]:
        command = ["strace", "-f", "-qq", "-e", "trace=openat,close", "-o", plan["trace"]] + command
        # A sanitizer build's leak check cannot run under ptrace; it changes
        # nothing for an ordinary build.
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))

    mount("--rbind", dev, "/dev")

    expected = sorted(name for name, _, _ in plan["entries"])
    if sorted(os.listdir("/dev")) != expected:
        refuse("/dev is not the scenario's: %s" % sorted(os.listdir("/dev")))
    for name in expected:
        mode = os.lstat(os.path.join("/dev", name))
        if stat.S_ISCHR(mode.st_mode) and os.major(mode.st_rdev) == SERIAL_MAJOR:
            refuse("/dev/%s is a real serial port" % name)

    try:
        os.execvp(command[0], command)
    except OSError as error:
        refuse("cannot run %s: %s" % (command[0], error))


def _parse_port(word):
    index, _, kind = word.partition("=")
    port = Port(kind.split(":")[0])
    for extra in kind.split(":")[1:]:
        if extra in ("raw", "cooked"):
            port.line = extra
        else:
            port.delay_us = int(extra)
    return int(index), port


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        _inside(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the installed find-can-port")
    parser.add_argument("--sim", required=True, help="the adapter-sim binary")
    parser.add_argument("--user", help="run the tool as this unprivileged user")
    parser.add_argument("ports", nargs="*", help="PORT=KIND, e.g. 5=queued 0=silent:cooked")
    parser.add_argument("--args", nargs=argparse.REMAINDER, default=[], help="arguments for the tool")
    options = parser.parse_args()
    try:
        result = run(options.binary, options.sim, dict(map(_parse_port, options.ports)),
                     options.args, options.user)
    except SandboxError as error:
        print("fcp-sandbox: cannot run: %s" % error, file=sys.stderr)
        return 2
    meaning = "/dev/ttyS%d" % result.status if result.status <= 8 else "no adapter found"
    print("exit status %d: %s" % (result.status, meaning))
    print("stdout %r" % result.stdout)
    for index, report in sorted(result.ports.items()):
        print("/dev/ttyS%d received %d bytes (%s); settings %s" % (
            index, len(report.received), report.received.hex(" "),
            " ".join("%s=%#x" % item if item[0].endswith("flag") else "%s=%d" % item
                     for item in report.settings.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
