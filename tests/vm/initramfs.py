# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The guest's initramfs: busybox, the tool, line-report, the modules, and the init that runs them (guest/init)."""

from __future__ import annotations

import gzip
import os
from typing import Optional

from tests.vm.machines import Guest, guest_file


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


def build_initramfs(guest: Guest, tool: str, line_report: str, repeat: int, path: str, before: str = "",
                    files: Optional[dict[str, bytes]] = None, after: str = "", drained: tuple[int, ...] = (0,)) -> None:
    """The initramfs at `path`; between the tool's runs, what arrived on the ports `drained` is read away."""
    def read(source: str) -> bytes:
        with open(source, "rb") as handle:
            return handle.read()

    entries = [(folder, 0o040755, b"") for folder in ("bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules")]
    settings = {"MODULES": " ".join(os.path.basename(module) for module in guest.modules), "REPEAT": str(repeat),
                "PORTS": " ".join("/dev/ttyS%d" % index for index in range(guest.machine.port_count)),
                "DRAINED": " ".join("/dev/ttyS%d" % index for index in drained)}
    entries += [
        ("init", 0o100755, guest_file("init").encode()),
        ("settings", 0o100644, "".join("%s='%s'\n" % item for item in settings.items()).encode()),
        ("before", 0o100644, before.encode()),
        ("after", 0o100644, after.encode()),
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
