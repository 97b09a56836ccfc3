# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The timing loop, run inside the port sandbox by bench.py.

    python3 -m bench.harness CONFIG_JSON   (from the top of the tree, as the sandbox runs it)

CONFIG_JSON holds "programs" (name -> argv), "runs", "traced" (the programs
whose system calls are counted) and "queued" (the ports on which a reply must
be waiting when each program starts). The programs are run in turn, A B C D
A B C D ..., so the machine's drift falls on all of them alike; each run is
timed from spawn to reaped.

Before every run, on each "queued" port, the harness reads away what is
left, writes one query of its own and waits until the simulated adapter's
reply to it is in the port's input queue: whatever the machine's load, every
program starts with a reply waiting, and a harness that cannot make one wait
stops with an error rather than hand a program a port without one.

Prints JSON: per program the wall times in ns, the exit statuses, what it
printed in one more run outside the timing, the peak RSS from /usr/bin/time
-v and, for "traced", the count of system calls from strace -f -c.
"""

import fcntl
import json
import os
import re
import statistics
import struct
import subprocess
import sys
import termios
import time

from tests.lib.expected import QUERY, REPLY

QUEUE_DEADLINE_S = 5


def queue_reply(path: str) -> None:
    """Leaves the simulated adapter's answer to a fresh query waiting at the head of the port's input."""
    port = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        while True:
            try:
                if not os.read(port, 4096):
                    break
            except BlockingIOError:
                break
        os.write(port, QUERY)
        deadline = time.monotonic() + QUEUE_DEADLINE_S
        while waiting(port) < len(REPLY):
            if time.monotonic() > deadline:
                sys.exit("harness: no reply waiting on %s within %d s" % (path, QUEUE_DEADLINE_S))
            time.sleep(0.0001)
    finally:
        os.close(port)


def waiting(port: int) -> int:
    return struct.unpack("i", fcntl.ioctl(port, termios.FIONREAD, b"\0\0\0\0"))[0]


def timed_run(argv: list[str], sink: int) -> tuple[int, int]:
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, sink, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    return elapsed, os.waitstatus_to_exitcode(status)


def output(argv: list[str]) -> str:
    return subprocess.run(argv, stdout=subprocess.PIPE, text=True).stdout


def peak_rss_kb(argv: list[str], sink: int) -> int:
    done = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=sink, stderr=subprocess.PIPE, text=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))


def syscalls(argv: list[str], sink: int) -> int:
    done = subprocess.run(["strace", "-f", "-c", "-o", "/proc/self/fd/2"] + argv, stdout=sink,
                          stderr=subprocess.PIPE, text=True)
    # The summary's last line: % time, seconds, usecs/call, calls, [errors,] total
    total = [line.split() for line in done.stderr.splitlines() if line.endswith(" total")][-1]
    return int(total[3])


def main() -> None:
    config = json.loads(sys.argv[1])
    programs = config["programs"]
    results = {name: {"wall_ns": [], "status": []} for name in programs}
    # The programs' own output goes to a file, not into this report (the
    # sandbox's /dev has no /dev/null).
    sink = os.open("/tmp", os.O_TMPFILE | os.O_WRONLY)

    def ready() -> None:
        for path in config["queued"]:
            queue_reply(path)

    for _ in range(config["runs"]):
        for name, argv in programs.items():
            ready()
            elapsed, status = timed_run(argv, sink)
            results[name]["wall_ns"].append(elapsed)
            results[name]["status"].append(status)
    for name, argv in programs.items():
        ready()
        results[name]["output"] = output(argv)
        rss = []
        for _ in range(3):
            ready()
            rss.append(peak_rss_kb(argv, sink))
        results[name]["rss_kb"] = statistics.median(rss)
        if name in config["traced"]:
            ready()
            results[name]["syscalls"] = syscalls(argv, sink)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
