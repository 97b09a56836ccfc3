# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""Starting and stopping adapter-sim, the one simulated adapter (adapter_sim.cpp).

The port sandbox plays each port on a pty; the virtual PC too, one pty for
each emulated UART, whose slave QEMU opens with its serial backend, so the
adapter hears only while the guest's UART runs at 2000000 8N1 (`--uart`).
Either way it is the same program, with the same modes
(`adapter-sim --modes`).
"""

from __future__ import annotations

import dataclasses
import signal
import subprocess

from tests.lib.expected import Settings, parse_settings


class SimError(Exception):
    """adapter-sim did not start."""


@dataclasses.dataclass
class Port:
    """A simulated port: one of adapter-sim's modes (`adapter-sim --modes`), and how its line starts.
    The sandbox's other kinds of node are its own (fcp_sandbox.Node)."""

    kind: str = "silent"
    delay_us: int = 0  # how long after each query the answer leaves
    late_s: int = -1  # seconds it hears nothing after its first byte (-1: the mode's; "late" is 5)
    gone_s: int = 0  # seconds after its first byte from which it hears nothing, unplugged (0: never)
    line: str = "raw"  # raw or cooked: how a pty starts


@dataclasses.dataclass
class Report:
    received: bytes  # every byte the port received
    initial: Settings  # the line settings at the start
    settings: Settings  # the line settings left on it
    # On a virtual UART: queries heard, bytes that were noise (another speed
    # or frame), replies sent and dropped, and each line state seen, first
    # seen first, as "ISPEED/OSPEED-8N1".
    heard: int = 0
    noise: int = 0
    answered: int = 0
    dropped: int = 0
    seen: tuple[str, ...] = ()
    # Mode slcan: every line received (bytes outside ! to ~ as \\xNN), the
    # frames taken while the channel was open, the channel at the end ("open
    # S6", "closed none"), and the frames sent on request and refused.
    lines: tuple[str, ...] = ()
    frames: tuple[str, ...] = ()
    channel: str = ""
    sent: tuple[str, ...] = ()
    refused: tuple[str, ...] = ()
    done: tuple[str, ...] = ()  # the commands taken that send nothing ("power off")


def start(sim: str, port: Port, uart: bool = False) -> tuple[subprocess.Popen, str]:
    """Starts adapter-sim for `port` (with `uart`, as a virtual UART's host end); returns it and the pty's slave path."""
    command = [sim, port.kind, "--uart"] if uart else [sim, port.kind, "--line", port.line]
    if port.delay_us:
        command += ["--delay-us", str(port.delay_us)]
    if port.late_s >= 0:
        command += ["--late-s", str(port.late_s)]
    if port.gone_s:
        command += ["--gone-s", str(port.gone_s)]
    # Mode slcan's standard input is the bus side (send_frame).
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.PIPE if port.kind == "slcan" else subprocess.DEVNULL, text=True)
    ready = process.stdout.readline().split()
    if len(ready) != 2 or ready[0] != "slave":
        process.kill()
        _, errors = process.communicate()
        raise SimError("adapter-sim %s did not start: %s" % (port.kind, errors.strip().splitlines()[:1]))
    return process, ready[1]


def tell(process: subprocess.Popen, command: str) -> None:
    """Mode slcan: one command of the bus side (slcan.h): "send t4562CAFE", "state b 256 256" (bus-off),
    "error abc", "power off", "power on". Does not wait: the report says whether it was sent, done or refused."""
    process.stdin.write(command + "\n")
    process.stdin.flush()


def send_frame(process: subprocess.Popen, frame: str) -> None:
    """Mode slcan: the adapter passes `frame` (such as "t4562CAFE") up the line if its channel is open."""
    tell(process, "send " + frame)


def stop(process: subprocess.Popen) -> Report:
    """Stops adapter-sim and reads its report."""
    process.send_signal(signal.SIGTERM)
    out, _ = process.communicate(timeout=10)
    report: dict[str, str] = {}
    requests: dict[str, list[str]] = {"sent": [], "refused": [], "done": []}
    for line in out.splitlines():
        word, _, rest = line.partition(" ")
        if word in requests:
            requests[word].append(rest)
        else:
            report[word] = rest
    counts = {name: int(report.get(name, "0")) for name in ("heard", "noise", "answered", "dropped")}
    return Report(bytes.fromhex(report.get("received", "")), parse_settings(report.get("initial", "")),
                  parse_settings(report.get("settings", "")), seen=tuple(report.get("seen", "").split()),
                  lines=tuple(report.get("lines", "").split()), frames=tuple(report.get("frames", "").split()),
                  channel=report.get("channel", ""), sent=tuple(requests["sent"]),
                  refused=tuple(requests["refused"]), done=tuple(requests["done"]), **counts)
