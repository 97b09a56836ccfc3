# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The part of JSON Schema the check's manual page uses, to hold its --json output to it.

    problems(document, schema) -> a list of what does not fit, empty when all does

Knows type (one or a list), enum, required, properties, additionalProperties
false, items, minItems, maxItems, minimum, maximum, "$ref" into
"#/definitions/" and the root's "$id", which the document must name as its
"$schema". Anything else in a schema is an error, so that the schema cannot
say more than is checked.
"""

from __future__ import annotations

import json
import re
from typing import Any

TYPES = {
    "object": lambda value: isinstance(value, dict),
    "array": lambda value: isinstance(value, list),
    "string": lambda value: isinstance(value, str),
    "integer": lambda value: isinstance(value, int) and not isinstance(value, bool),
    "number": lambda value: isinstance(value, (int, float)) and not isinstance(value, bool),
    "boolean": lambda value: isinstance(value, bool),
    "null": lambda value: value is None,
}
KNOWN = {"type", "enum", "required", "properties", "additionalProperties", "items", "minItems", "maxItems", "minimum",
         "maximum", "$ref", "definitions", "$id"}


def from_manual_page(page: str) -> dict:
    """The schema between the page's "schema begins" and "schema ends" comments."""
    with open(page) as source:
        found = re.search(r'\.\\" schema begins\n(.*?)\n\.\\" schema ends', source.read(), re.S)
    if not found:
        raise ValueError("no schema in " + page)
    return json.loads(found.group(1))


def problems(value: Any, schema: dict, root: dict | None = None, where: str = "$") -> list[str]:
    root = schema if root is None else root
    unknown = set(schema) - KNOWN
    if unknown:
        return ["%s: the schema uses %s, which is not checked" % (where, sorted(unknown))]
    if "$id" in schema:
        if schema is not root:
            return ["%s: the schema has an $id below its root" % where]
        if not isinstance(value, dict) or value.get("$schema") != schema["$id"]:
            return ["%s: the document does not name the schema %r as its $schema" % (where, schema["$id"])]
    if "$ref" in schema:
        return problems(value, root["definitions"][schema["$ref"].removeprefix("#/definitions/")], root, where)
    found = []
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(TYPES[name](value) for name in types):
            return ["%s: %r is not %s" % (where, value, " or ".join(types))]
    if "enum" in schema and value not in schema["enum"]:
        found.append("%s: %r is not one of %s" % (where, value, schema["enum"]))
    if isinstance(value, dict):
        found += ["%s: no %r" % (where, key) for key in schema.get("required", []) if key not in value]
        properties = schema.get("properties", {})
        if schema.get("additionalProperties") is False:
            found += ["%s: %r is not in the schema" % (where, key) for key in value if key not in properties]
        for key, item in value.items():
            if key in properties:
                found += problems(item, properties[key], root, "%s.%s" % (where, key))
    if isinstance(value, list):
        if len(value) < schema.get("minItems", 0) or len(value) > schema.get("maxItems", len(value)):
            found.append("%s: %d items" % (where, len(value)))
        for index, item in enumerate(value):
            found += problems(item, schema.get("items", {}), root, "%s[%d]" % (where, index))
    if TYPES["number"](value):
        if value < schema.get("minimum", value) or value > schema.get("maximum", value):
            found.append("%s: %r is out of range" % (where, value))
    return found
