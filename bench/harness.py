# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The timing loop, run inside the port sandbox by bench.py.

    harness.py CONFIG_JSON

CONFIG_JSON holds "programs" (name -> argv), "runs", "expected" (the exit
status every program must give) and "traced" (the programs whose system
calls are counted). The programs are run in turn, A B C D A B C D ..., so the
machine's drift falls on all of them alike; each run is timed from spawn to
reaped. Prints JSON: per program the wall times in ns, the exit statuses,
what it printed in one more run outside the timing, the peak RSS from
/usr/bin/time -v and, for "traced", the count of system calls from
strace -f -c.
"""

import json
import os
import re
import statistics
import subprocess
import sys
import time

SETTLE_S = 0.002  # between runs, so a simulated adapter has answered and re-queued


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
    for _ in range(config["runs"]):
        for name, argv in programs.items():
            elapsed, status = timed_run(argv, sink)
            results[name]["wall_ns"].append(elapsed)
            results[name]["status"].append(status)
            time.sleep(SETTLE_S)
    for name, argv in programs.items():
        results[name]["output"] = output(argv)
        time.sleep(SETTLE_S)
        results[name]["rss_kb"] = statistics.median(peak_rss_kb(argv, sink) for _ in range(3))
        time.sleep(SETTLE_S)
        if name in config["traced"]:
            results[name]["syscalls"] = syscalls(argv, sink)
            time.sleep(SETTLE_S)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
