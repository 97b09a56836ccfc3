# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Starting and stopping adapter-sim, the one simulated adapter (adapter_sim.cpp).

The port sandbox plays each port on a pty; the virtual PC on the socket of
an emulated UART. Either way it is the same program, with the same modes
(`adapter-sim --modes`).
"""

from __future__ import annotations

import dataclasses
import signal
import subprocess
from typing import Optional

from tests.expected import Settings, parse_settings


class SimError(Exception):
    """adapter-sim did not start."""


@dataclasses.dataclass
class Port:
    """What stands at one port: a simulator mode (or, in the sandbox, file, fifo, dir or denied)."""

    kind: str = "silent"
    delay_us: int = 0  # how long after each query the answer leaves
    line: str = "raw"  # raw or cooked: how a pty starts


@dataclasses.dataclass
class Report:
    received: bytes  # every byte the port received
    initial: Settings  # a pty's line settings at the start (empty for a socket)
    settings: Settings  # a pty's line settings left on it (empty for a socket)


def start(sim: str, port: Port, socket: Optional[str] = None) -> tuple[subprocess.Popen, str]:
    """Starts adapter-sim for `port`; returns it and the pty's slave path (or the socket's)."""
    command = [sim, port.kind]
    if socket is None:
        command += ["--line", port.line]
    else:
        command += ["--socket", socket]
    if port.delay_us:
        command += ["--delay-us", str(port.delay_us)]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               text=True)
    ready = process.stdout.readline().split()
    if len(ready) != 2 or ready[0] not in ("slave", "listening"):
        process.kill()
        _, errors = process.communicate()
        raise SimError("adapter-sim %s did not start: %s" % (port.kind, errors.strip().splitlines()[:1]))
    return process, ready[1]


def stop(process: subprocess.Popen) -> Report:
    """Stops adapter-sim and reads its report."""
    process.send_signal(signal.SIGTERM)
    out, _ = process.communicate(timeout=10)
    report = {}
    for line in out.splitlines():
        word, _, rest = line.partition(" ")
        report[word] = rest
    return Report(bytes.fromhex(report.get("received", "")), parse_settings(report.get("initial", "")),
                  parse_settings(report.get("settings", "")))
