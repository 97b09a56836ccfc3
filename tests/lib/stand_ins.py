# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The stand-in programs (tests/lib/stand-ins), put in a program's place
with the data each reads from NAME.conf beside it."""

from __future__ import annotations

import dataclasses
import os
import shutil

STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand-ins")


def shell_quote(word: str) -> str:
    return "'" + word.replace("'", "'\\''") + "'"


@dataclasses.dataclass(frozen=True)
class StandIn:
    """Which stand-in, its mode, and its data (stand-ins/program says what each word does)."""
    program: str = "program"
    mode: int = 0o755
    data: tuple[tuple[str, object], ...] = ()


def doing(**data: object) -> StandIn:
    """stand-ins/program, doing what `data` says."""
    return StandIn(data=tuple(data.items()))


def put(path: str, what: StandIn, names: dict[str, str] | None = None) -> str:
    """Puts `what` at `path` and its data beside it; `names` fill the {name}s in the data."""
    shutil.copy(os.path.join(STAND_INS, what.program), path)
    os.chmod(path, what.mode)
    with open(path + ".conf", "w") as conf:
        for key, value in what.data:
            conf.write("%s=%s\n" % (key, shell_quote(str(value) if names is None else str(value).format(**names))))
    return path
