# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The check's --json document held to its schema (man/find-can-port-check.schema.json), with jsonschema.

    problems(document, schema_path) -> a list of what does not fit, empty when all does
"""

from __future__ import annotations

import json
from typing import Any

import jsonschema


def problems(document: Any, schema_path: str) -> list[str]:
    with open(schema_path) as source:
        schema = json.load(source)
    # Draft 7, whose "definitions" it uses; a schema that is no valid one fails here, not in silence.
    jsonschema.Draft7Validator.check_schema(schema)
    # The message names the value, which can be a whole list of ports: its start says enough.
    return ["%s: %.200s" % (error.json_path, error.message)
            for error in jsonschema.Draft7Validator(schema).iter_errors(document)]
