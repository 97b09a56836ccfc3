# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The table of architectures (packaging/arches), for the Python side.

    ARCHES: Debian name -> Arch, in the table's order
"""

from __future__ import annotations

import dataclasses
import os
from typing import Optional

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = os.path.join(TOP, "packaging", "arches")


@dataclasses.dataclass(frozen=True)
class Arch:
    debian: str
    cross_compiler: Optional[str]
    musl_preset: Optional[str]
    musl_target: Optional[str]
    musl_dev: Optional[str]
    user_emulator: Optional[str]
    system_qemu: str
    system_package: str
    elf_class: str
    elf_machine: str


def read(path: str = TABLE) -> dict[str, Arch]:
    arches = {}
    with open(path) as table:
        for line in table:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            fields = [None if word == "-" else word for word in words[:9]] + [" ".join(words[9:])]
            arches[words[0]] = Arch(*fields)
    return arches


ARCHES = read()
