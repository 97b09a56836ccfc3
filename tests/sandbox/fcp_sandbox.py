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

Used as a module by the scenario suite, the timing script and the benchmark,
and as a command (from the top of the tree):

    python3 -m tests.sandbox.fcp_sandbox --binary BIN --sim SIM [--user nobody] [--raw-flags] PORT=KIND...
                                   [--args ARGS...]

where KIND is file, fifo, dir or denied, or else one of the simulator's modes
(`adapter-sim --modes` lists them; add :cooked for a cooked line, :DELAY for
a reply delay in microseconds). It prints, per port, what the port received
and the line settings left on it, then the exit status and what it means.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import grp
import os
import pwd
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import termios
from typing import Optional, Union

from tests.lib.expected import NOT_FOUND, PORT_COUNT, QUERY, RAW_CLEAR_NAMES, Settings
from tests.simulator import sim as simulator
from tests.simulator.sim import Port, Report

NODE_KINDS = ("file", "fifo", "dir", "denied", "dialout")
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the tree's top, for -m
SERIAL_MAJOR = 4  # the kernel's ttyS devices; never to be seen in the sandbox
INNER_FAILURE = 125


class SandboxError(Exception):
    """The sandbox could not be set up; the tool was not run."""


@dataclasses.dataclass(frozen=True)
class Node:
    """A node of the sandbox's /dev that is no simulated port: a regular file,
    a FIFO, a directory, or a port the running user may not open (denied:
    its owner's only; dialout: its owner's and the group dialout's, as
    udev leaves a serial port)."""

    kind: str

    def __post_init__(self) -> None:
        if self.kind not in NODE_KINDS:
            raise ValueError("no kind of node %r (%s)" % (self.kind, ", ".join(NODE_KINDS)))


Place = Union[Port, Node]  # what stands at one of the sandbox's ports




@dataclasses.dataclass
class Result:
    status: int
    stdout: str
    ports: dict[int, Report]  # for simulated ports: what each received, its settings before and after
    stderr: str = ""
    trace: Optional[list[tuple[str, str]]] = None  # with trace=True: ("open" | "open failed" | "close", "ttySn")
    opened: Optional[list[str]] = None  # with trace=True: every path the program opened or tried to
    # with trace=True: each open's path and its result, "3</dev/pts/4>" (the file it really opened) or "-1 ELOOP ..."
    opens: Optional[list[tuple[str, str]]] = None


@dataclasses.dataclass
class Surroundings:
    """What else is in the namespace besides /dev: what a local user can leave in
    /run/lock or run, root's own files, and where standard output goes."""

    # name in /run/lock -> "fifo", "file:TEXT" or "link:TARGET", made by `user` (or the caller)
    locks: dict[str, str] = dataclasses.field(default_factory=dict)
    etc: dict[str, str] = dataclasses.field(default_factory=dict)  # file of /etc -> its text, bound over the real one
    holder: Optional[tuple[str, str]] = None  # a process of `user` that names itself and holds a path open
    stdout: Optional[str] = None  # "full" (/dev/full) or "closed"
    # ports whose simulated line the kernel lists as a console: a made /proc/consoles names their device numbers
    consoles: tuple[int, ...] = ()
    # login records for /run/utmp, (type, line): 6 a getty waits, 7 a session, 8 ended; each with the pid of
    # the program under test, so that it is alive. /run is then a tmpfs of the namespace's own.
    utmp: tuple[tuple[int, str], ...] = ()
    # /run/can-port, as the boot's scan leaves it or anyone who may write /run could: "file:TEXT", "link:TEXT" (a
    # link to a file that holds TEXT), "fifo", "dir" or "none". /run is then a tmpfs of the namespace's own.
    can_port: Optional[str] = None
    # systemd's unit folders: a path under /etc/systemd, /run or /usr/lib/systemd/system -> "link:TARGET" or
    # "file:TEXT". Each of those three is then a tmpfs of the namespace's own, the real units out of sight.
    units: dict[str, str] = dataclasses.field(default_factory=dict)
    # /proc: "unmounted" (an empty tmpfs over it), or a mount's options given where `mount -t proc OPTIONS /proc`
    # puts them, in its source field ("hidepid=2"), or "-o OPTIONS" for its options.
    proc: Optional[str] = None
    # a /dev/null beside the ports (the machine's, bound), for a script run as `user`: root makes a file there
    dev_null: bool = False


def can_run() -> Optional[str]:
    """None when this user can make the sandbox, otherwise why not."""
    if os.geteuid() == 0:
        return None
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "needs root, or user namespaces for this user (%s)" % probe.stderr.strip()
    return None


def run(binary: str, sim: str, ports: dict[int, Place], args: tuple[str, ...] | list[str] = (),
        user: Optional[str] = None, timeout: float = 30, trace: bool = False,
        emulator: Optional[str] = None, around: Optional[Surroundings] = None, groups: tuple[str, ...] = ()) -> Result:
    """Runs the tool once against `ports` (index -> a simulated Port or a Node) and reports.

    `user` names an unprivileged account to run the tool as (needed where a
    port must be refused: root ignores file modes), in no group but its own
    and `groups`. With `trace`, the tool
    runs under strace and the result lists when each port was opened and
    closed. `emulator` names the program that runs a binary built for
    another architecture (qemu-aarch64-static, say). `around` adds lock
    files, /etc files, a holder process and standard output's fate.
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
    sims: dict[int, subprocess.Popen] = {}
    try:
        entries = []
        for index, port in sorted(ports.items()):
            name = "ttyS%d" % index
            denied = isinstance(port, Node) and port.kind in ("denied", "dialout")
            if isinstance(port, Node) and not denied:
                entries.append((name, port.kind, None))
            else:
                try:
                    sims[index], slave = simulator.start(sim, Port("silent") if denied else port)
                except simulator.SimError as error:
                    raise SandboxError(str(error)) from None
                if isinstance(port, Node) and port.kind == "dialout":
                    os.chown(slave, -1, grp.getgrnam("dialout").gr_gid)
                    os.chmod(slave, 0o660)
                else:
                    os.chmod(slave, 0o600 if denied else 0o666)
                entries.append((name, "bind", slave))

        plan = {
            "work": work,
            "entries": entries,
            "binary": binary,
            "args": list(args),
            "emulator": emulator,
            "user": None if user is None else list(pwd.getpwnam(user)[2:4]),
            "groups": [grp.getgrnam(name).gr_gid for name in groups],
            "host_namespace": os.readlink("/proc/self/ns/mnt"),
            "trace": os.path.join(work, "trace") if trace else None,
            "started": os.path.join(work, "started"),
            "around": dataclasses.asdict(around or Surroundings()),
        }
        plan_path = os.path.join(work, "plan.json")
        with open(plan_path, "w") as out:
            json.dump(plan, out)

        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare[1:1] = ["--user", "--map-root-user"]
        try:
            completed = subprocess.run(unshare + [sys.executable, "-m", "tests.sandbox.fcp_sandbox", "--inside", plan_path],
                                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=TOP)
        except subprocess.TimeoutExpired:
            raise SandboxError("the run did not end within %d s" % timeout) from None
        # Without the mark, the status is unshare's or the inner step's, not the tool's.
        if not os.path.exists(plan["started"]) or completed.returncode == INNER_FAILURE:
            raise SandboxError("the tool did not start: " + completed.stderr.decode(errors="replace").strip())
        reports = {index: simulator.stop(process) for index, process in sims.items()}
        sims.clear()
        return Result(completed.returncode, completed.stdout.decode(errors="replace"), reports,
                      completed.stderr.decode(errors="replace"), _port_events(plan["trace"]) if trace else None,
                      _opened(plan["trace"]) if trace else None, _opens(plan["trace"]) if trace else None)
    finally:
        for process in sims.values():
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


def _port_events(trace_path: str) -> list[tuple[str, str]]:
    """The opens and closes of /dev/ttyS* in an strace log, in order."""
    events: list[tuple[str, str]] = []
    open_ports: dict[int, str] = {}  # fd -> port
    with open(trace_path) as log:
        for line in log:
            # glibc opens with openat, musl on some targets with open
            opened = re.search(r'open(?:at)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"/dev/(ttyS\d+)", [^)]*\) = (-?\d+)', line)
            closed = re.search(r"close\((\d+)", line)
            if opened:
                fd = int(opened.group(2))
                events.append(("open" if fd >= 0 else "open failed", opened.group(1)))
                if fd >= 0:
                    open_ports[fd] = opened.group(1)
            elif closed and int(closed.group(1)) in open_ports:
                events.append(("close", open_ports.pop(int(closed.group(1)))))
    return events


def _opened(trace_path: str) -> list[str]:
    """Every path an open call named in an strace log."""
    with open(trace_path) as log:
        return [found.group(1) for found in map(re.compile(r'open(?:at2?)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)"').search, log)
                if found]


def _opens(trace_path: str) -> list[tuple[str, str]]:
    """Each open call's path and result in an strace -y log."""
    pattern = re.compile(r'open(?:at2?)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)".*\) = (.*)$')
    with open(trace_path) as log:
        return [(found.group(1), found.group(2)) for found in map(pattern.search, log) if found]


def _surround(plan: dict, mount) -> Optional[int]:
    """Makes the plan's lock files (as its user), /etc files and holder; returns
    the descriptor that keeps the holder alive until the program ends."""
    around = plan["around"]
    as_user = [] if plan["user"] is None else [
        "setpriv", "--reuid=%d" % plan["user"][0], "--regid=%d" % plan["user"][1], "--clear-groups", "--"]
    unit_bases = ("/etc/systemd", "/run", "/usr/lib/systemd/system")
    for base in unit_bases:
        if any(path.startswith(base + "/") for path in around["units"]) and base != "/run":
            mount("-t", "tmpfs", "-o", "mode=0755", "fcp-units", base)
    if around["utmp"] or around["can_port"] or any(path.startswith("/run/") for path in around["units"]):
        mount("-t", "tmpfs", "-o", "mode=0755", "fcp-run", "/run")
        os.mkdir("/run/lock", 0o1777)
        os.chmod("/run/lock", 0o1777)
    if around["can_port"]:
        what, _, text = around["can_port"].partition(":")
        if what in ("file", "link"):
            with open("/run/can-port" if what == "file" else "/run/can-port.target", "w") as out:
                out.write(text)
        if what == "link":
            os.symlink("/run/can-port.target", "/run/can-port")
        elif what == "fifo":
            os.mkfifo("/run/can-port")
        elif what == "dir":
            os.mkdir("/run/can-port")
    if around["utmp"]:
        with open("/run/utmp", "wb") as out:
            for kind, line in around["utmp"]:
                # glibc's record: type (a short), pid, the line's name in 32 bytes, 384 bytes in all.
                out.write(struct.pack("=hxxi32s", kind, os.getpid(), line.encode()).ljust(384, b"\0"))
    for path, kind in around["units"].items():
        if not path.startswith(tuple(base + "/" for base in unit_bases)):
            sys.stderr.write("fcp-sandbox: %s is in no unit folder the sandbox makes\n" % path)
            sys.exit(INNER_FAILURE)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        what, _, value = kind.partition(":")
        if what == "link":
            os.symlink(value, path)
        else:
            with open(path, "w") as out:
                out.write(value)
    if around["locks"]:
        mount("-t", "tmpfs", "-o", "mode=1777", "fcp-lock", "/run/lock")
        script = []
        for name, kind in around["locks"].items():
            path = shlex.quote("/run/lock/" + name)
            what, _, value = kind.partition(":")
            script.append({"fifo": "mkfifo %s" % path, "file": "printf %%s %s > %s" % (shlex.quote(value), path),
                           "link": "ln -s %s %s" % (shlex.quote(value), path)}[what])
        subprocess.run(as_user + ["sh", "-ec", "; ".join(script)], check=True)
    if around["consoles"]:
        made = os.path.join(plan["work"], "consoles")
        with open(made, "w") as out:
            for index in around["consoles"]:
                device = os.stat("/dev/ttyS%d" % index).st_rdev
                out.write("ttyS%-16d -W- (EC  p a) %4d:%d\n" % (index, os.major(device), os.minor(device)))
        mount("--bind", made, "/proc/consoles")
    for name, text in around["etc"].items():
        made = os.path.join(plan["work"], "etc-" + name)
        with open(made, "w") as out:
            out.write(text)
        os.chmod(made, 0o644)
        mount("--bind", made, os.path.join("/etc", name))
    if not around["holder"]:
        return None
    name, path = around["holder"]
    # It names itself, opens the path, says so, and ends when the pipe's
    # writer, the program under test, has ended. It is forked twice, so that
    # it is nobody's child: strace, which the program may run under, would
    # wait for it.
    code = ("import sys; open('/proc/self/comm', 'w').write(sys.argv[1]); held = open(sys.argv[2], 'rb', 0); "
            "print('held', flush=True); sys.stdin.read()")
    reader, writer = os.pipe()
    ready_reader, ready_writer = os.pipe()
    child = os.fork()
    if child == 0:
        if os.fork() == 0:
            os.dup2(reader, 0)
            os.dup2(ready_writer, 1)
            command = as_user + [sys.executable, "-c", code, name, path]
            os.execvp(command[0], command)
        os._exit(0)
    os.waitpid(child, 0)
    for descriptor in (reader, ready_writer):
        os.close(descriptor)
    with os.fdopen(ready_reader, "rb") as ready:
        if ready.readline() != b"held\n":
            sys.stderr.write("fcp-sandbox: the holder did not start\n")
            sys.exit(INNER_FAILURE)
    os.set_inheritable(writer, True)
    return writer


def _inside(plan_path: str) -> None:
    """In the new mount namespace: build /dev from the plan, then become the tool."""
    with open(plan_path) as source:
        plan = json.load(source)

    def refuse(why: str) -> None:
        sys.stderr.write("fcp-sandbox: %s\n" % why)
        sys.exit(INNER_FAILURE)

    if os.readlink("/proc/self/ns/mnt") == plan["host_namespace"]:
        refuse("not in a private mount namespace; nothing was mounted")

    def mount(*words: str) -> None:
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

    entries = list(plan["entries"])
    if plan["around"]["dev_null"]:
        open(os.path.join(dev, "null"), "w").close()
        mount("--bind", "/dev/null", os.path.join(dev, "null"))
        entries.append(("null", "bind", "/dev/null"))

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
        groups = ["--groups=" + ",".join(map(str, plan["groups"]))] if plan["groups"] else ["--clear-groups"]
        command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, *groups, "--"] + emulator + [tool] + plan["args"]
    if plan["trace"]:
        command = ["strace", "-f", "-qq", "-y", "-e", "trace=open,openat,openat2,close", "-o", plan["trace"]] + command
        # A sanitizer build's leak check cannot run under ptrace; it changes
        # nothing for an ordinary build.
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))

    if plan["around"]["stdout"] == "full":
        full = os.path.join(plan["work"], "full")
        open(full, "w").close()
        mount("--bind", "/dev/full", full)
    mount("--rbind", dev, "/dev")

    expected = sorted(name for name, _, _ in entries)
    if sorted(os.listdir("/dev")) != expected:
        refuse("/dev is not the scenario's: %s" % sorted(os.listdir("/dev")))
    for name in expected:
        mode = os.lstat(os.path.join("/dev", name))
        if stat.S_ISCHR(mode.st_mode) and os.major(mode.st_rdev) == SERIAL_MAJOR:
            refuse("/dev/%s is a real serial port" % name)

    _surround(plan, mount)
    # Last, once the holder has named itself through /proc.
    proc = plan["around"]["proc"]
    if proc == "unmounted":
        mount("-t", "tmpfs", "-o", "mode=0555", "fcp-proc", "/proc")
    elif proc and proc.startswith("-o "):
        mount("-t", "proc", "-o", proc[3:], "proc", "/proc")
    elif proc:
        mount("-t", "proc", proc, "/proc")
    if plan["around"]["stdout"] == "full":
        full = os.open(os.path.join(plan["work"], "full"), os.O_WRONLY)
        os.dup2(full, 1)
        os.close(full)
    open(plan["started"], "w").close()
    if plan["around"]["stdout"] == "closed":
        os.close(1)
    try:
        os.execvp(command[0], command)
    except OSError as error:
        refuse("cannot run %s: %s" % (command[0], error))


def _parse_port(word: str) -> tuple[int, Place]:
    index, _, kind = word.partition("=")
    if kind in NODE_KINDS:
        return int(index), Node(kind)
    port = Port(kind.split(":")[0])
    for extra in kind.split(":")[1:]:
        if extra in ("raw", "cooked"):
            port.line = extra
        else:
            port.delay_us = int(extra)
    return int(index), port


# What else may be set on a port the setup left as it found it ("kept").
KEPT = {
    "iflag": ("IGNPAR", "INPCK", "IUCLC", "IXANY", "IXOFF", "IMAXBEL", "IUTF8"),
    "oflag": ("OLCUC", "ONLCR", "OCRNL", "ONOCR", "ONLRET", "OFILL", "OFDEL"),
    "lflag": ("XCASE", "ECHOE", "ECHOK", "NOFLSH", "TOSTOP", "ECHOCTL", "ECHOPRT", "ECHOKE", "FLUSHO", "PENDIN",
              "EXTPROC"),
    "cflag": ("HUPCL", "CMSPAR"),
}
DATA_BITS = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}


def _set(settings: Settings, word: str, names: tuple[str, ...]) -> list[str]:
    return [name for name in names if hasattr(termios, name) and settings[word] & getattr(termios, name)]


def describe_line(settings: Settings) -> str:
    """A port's settings in the manual page's terms: '2000000 baud, 8N1, raw, no RTS/CTS; kept: IXOFF'."""
    cflag = settings["cflag"]
    if settings["ispeed"] == settings["ospeed"]:
        words = ["%d baud" % settings["ospeed"]]
    else:
        words = ["%d baud in, %d out" % (settings["ispeed"], settings["ospeed"])]
    parity = "N" if not cflag & termios.PARENB else "O" if cflag & termios.PARODD else "E"
    words.append("%d%s%d" % (DATA_BITS[cflag & termios.CSIZE], parity, 2 if cflag & termios.CSTOPB else 1))
    cooked = [name for word, names in RAW_CLEAR_NAMES.items() for name in _set(settings, word, names)]
    words.append("raw" if not cooked else "not raw (%s)" % ", ".join(cooked))
    words.append("RTS/CTS" if cflag & termios.CRTSCTS else "no RTS/CTS")
    if not cflag & termios.CLOCAL:
        words.append("modem control")
    if not cflag & termios.CREAD:
        words.append("receiver off")
    if (settings["vmin"], settings["vtime"]) != (1, 1):
        words.append("VMIN %d, VTIME %d" % (settings["vmin"], settings["vtime"]))
    kept = [name for word, names in KEPT.items() for name in _set(settings, word, names)]
    return ", ".join(words) + "; kept: " + (", ".join(kept) if kept else "nothing else set")


def describe_received(received: bytes) -> str:
    """'received the query 3 times (15 bytes)', or the bytes themselves when they are not queries."""
    queries, rest = divmod(len(received), len(QUERY))
    if not received:
        return "received nothing"
    if rest == 0 and received == QUERY * queries:
        return "received the query %s (%d bytes)" % ("once" if queries == 1 else "%d times" % queries, len(received))
    return "received %d bytes: %s" % (len(received), received.hex(" "))


def describe_status(status: int) -> str:
    """The exit status as the manual page reads it."""
    if 0 <= status < PORT_COUNT:
        return "exit status %d: the adapter answered on /dev/ttyS%d" % (status, status)
    if status == NOT_FOUND:
        return "exit status %d: no port answered" % NOT_FOUND
    return "exit status %d: not one the tool gives" % status


KIND_NAMES = {"file": "a regular file", "fifo": "a FIFO", "dir": "a directory", "denied": "a port it may not open",
              "dialout": "a port of the group dialout"}


def report(ports: dict[int, Place], result: Result, raw_flags: bool = False) -> list[str]:
    """The run in words: each port, what it printed, and the exit status last."""
    lines = []
    for index, port in sorted(ports.items()):
        what = (KIND_NAMES[port.kind] if isinstance(port, Node)
                else "simulated port, %s%s" % (port.kind, ", cooked" if port.line == "cooked" else ""))
        lines.append("/dev/ttyS%d (%s)" % (index, what))
        got = result.ports.get(index)
        if got is None:
            continue
        lines.append("    " + describe_received(got.received))
        changed = got.settings != got.initial
        lines.append("    %s %s" % ("left at" if changed else "untouched:", describe_line(got.settings)))
        if raw_flags:
            lines.append("    flag words: " + " ".join("%s=%#x" % (name, got.settings[name])
                                                      for name in ("iflag", "oflag", "cflag", "lflag")))
    lines.append("it printed %s" % (repr(result.stdout) if result.stdout else "nothing"))
    lines.append(describe_status(result.status))
    return lines


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--inside":
        _inside(sys.argv[2])
        return 0
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the installed find-can-port")
    parser.add_argument("--sim", required=True, help="the adapter-sim binary")
    parser.add_argument("--user", help="run the tool as this unprivileged user")
    parser.add_argument("--raw-flags", action="store_true", help="show each port's termios flag words too")
    parser.add_argument("ports", nargs="*", help="PORT=KIND, e.g. 5=queued 0=silent:cooked")
    parser.add_argument("--args", nargs=argparse.REMAINDER, default=[], help="arguments for the tool")
    options = parser.parse_args()
    ports = dict(map(_parse_port, options.ports))
    try:
        result = run(options.binary, options.sim, ports, options.args, options.user)
    except SandboxError as error:
        print("fcp-sandbox: cannot run: %s" % error, file=sys.stderr)
        return 2
    print("\n".join(report(ports, result, options.raw_flags)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
