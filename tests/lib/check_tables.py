# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The check's own tables of codes and words, read from its source, for the tests' expectations.

Each table sits beside its enum in check/*.h as rows of {"code", "words"}: a
test that relates the text report to the JSON takes both from here, so the
pairs are the check's and never a second copy.
"""

from __future__ import annotations

import os
import re

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def table(name: str, header: str = "verdict.h") -> dict[str, str]:
    """The rows of the table NAME in check/HEADER: {code: words}, in their order."""
    with open(os.path.join(TOP, "check", header)) as source:
        text = source.read()
    found = re.search(r"\b%s\{\{(.*?)\}\};" % re.escape(name), text, re.S)
    if not found:
        raise LookupError("no table %s in check/%s" % (name, header))
    return dict(re.findall(r'\{"([^"]*)", "([^"]*)"\}', found.group(1)))


def verdict_of(entry: str) -> str:
    """The verdict code of a port's entry in the text report, by the words VERDICTS gives it."""
    codes = [code for code, words in table("VERDICTS").items() if ": " + words in entry.splitlines()[0]]
    if len(codes) != 1:
        raise LookupError("no one verdict's words in %r" % entry.splitlines()[0])
    return codes[0]
