# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The guest's initramfs: busybox, the tool, line-report, the modules, and the init that runs them.

The init opens the virtio console, runs the test's shell, the tool a given
number of times (reading away between runs what late replies left on the
ports), then line-report on every port, and powers off. Its lines that
start "@@" carry the results back.
"""

from __future__ import annotations

import gzip
import os
from typing import Optional

from tests.vm.machines import Guest

CONSOLE_TRIES = 600  # 0.1 s apart


def cpio(entries: list[tuple[str, int, bytes]]) -> bytes:
    """A newc cpio archive of (path, mode, content); every entry owned by root."""
    out = bytearray()

    def member(name: str, mode: int, data: bytes, number: int) -> None:
        encoded = name.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0)
        out.extend(b"070701" + b"".join(b"%08X" % field for field in fields) + encoded)
        out.extend(b"\0" * (-len(out) % 4) + data)
        out.extend(b"\0" * (-len(out) % 4))

    for number, (name, mode, data) in enumerate(entries, start=1):
        member(name, mode, data, number)
    member("TRAILER!!!", 0, b"", 0)
    return bytes(out)


def _init_script(modules: list[str], repeat: int, before: str, after: str, port_count: int,
                 drained: tuple[int, ...]) -> str:
    ports = " ".join("/dev/ttyS%d" % index for index in range(port_count))
    drained_ports = " ".join("/dev/ttyS%d" % index for index in drained) or "none"
    return """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in %(modules)s; do insmod /lib/modules/$module; done
# The console's node comes late, and can then still refuse its first opens
# (seen under load: "hvc_open: request_irq failed"). A redirection that fails
# ends a shell, and with it init, so it is tried in a subshell until it
# works; if it never does, the kernel's log (which reaches the console
# without opening it) says so and the guest powers off.
tries=0
until [ -c /dev/hvc0 ] && (exec >/dev/hvc0) 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -ge %(console_tries)d ]; then
        echo "<0>@@no-console" >/dev/kmsg
        poweroff -f
    fi
    sleep 0.1
done
exec >/dev/hvc0 2>&1 </dev/null
echo "@@ready"
%(before)s
run=0
while [ $run -lt %(repeat)d ]; do
    # Between runs, what a late adapter still sent is read away first.
    [ $run -eq 0 ] || for port in %(drained)s; do [ $port = none ] || line-report --drain $port; done
    /bin/find-can-port >/tmp/stdout
    echo "@@status $?"
    run=$((run + 1))
done
echo "@@stdout $(od -An -tx1 -v /tmp/stdout | tr -d ' \\n')"
line-report %(ports)s | sed 's/^/@@/'
%(after)s
echo "@@end"
poweroff -f
""" % {"modules": " ".join(modules), "repeat": repeat, "ports": ports, "console_tries": CONSOLE_TRIES,
       "drained": drained_ports, "before": before, "after": after}


def build_initramfs(guest: Guest, tool: str, line_report: str, repeat: int, path: str, before: str = "",
                    files: Optional[dict[str, bytes]] = None, after: str = "", drained: tuple[int, ...] = (0,)) -> None:
    """The initramfs at `path`; between the tool's runs, what arrived on the ports `drained` is read away."""
    def read(source: str) -> bytes:
        with open(source, "rb") as handle:
            return handle.read()

    entries = [(folder, 0o040755, b"") for folder in ("bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules")]
    entries += [
        ("init", 0o100755,
         _init_script([os.path.basename(module) for module in guest.modules], repeat, before, after,
                      guest.machine.port_count, drained).encode()),
        ("bin/busybox", 0o100755, read(guest.busybox)),
        ("bin/find-can-port", 0o100755, read(tool)),
        ("bin/line-report", 0o100755, read(line_report)),
    ]
    entries += [("lib/modules/" + os.path.basename(module), 0o100644, read(module)) for module in guest.modules]
    # Every folder above the extra files, parents first (the archive makes none itself).
    folders = {"/".join(name.split("/")[:depth]) for name in files or {} for depth in range(1, name.count("/") + 1)}
    entries += [(folder, 0o040755, b"") for folder in sorted(folders - {"bin", "lib"})]
    entries += [(name, 0o100755, data) for name, data in sorted((files or {}).items())]
    with open(path, "wb") as out:
        out.write(gzip.compress(cpio(entries), compresslevel=1))
