# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The check's own tables of codes and words, for the tests' expectations.

The build writes them from the C++ tables themselves (check_tables.cpp) to
check-tables.json, {table: {code: words}}: a test that relates the text
report to the JSON takes both from there, so the pairs are the check's and
never a second copy.
"""

from __future__ import annotations

import json


def load(path: str) -> dict[str, dict[str, str]]:
    """Every table in the file the build wrote: {name: {code: words}}, each in its order."""
    with open(path) as source:
        return json.load(source)


def verdict_of(entry: str, verdicts: dict[str, str]) -> str:
    """The verdict code of a port's entry in the text report, by the words VERDICTS gives it."""
    codes = [code for code, words in verdicts.items() if ": " + words in entry.splitlines()[0]]
    if len(codes) != 1:
        raise LookupError("no one verdict's words in %r" % entry.splitlines()[0])
    return codes[0]
