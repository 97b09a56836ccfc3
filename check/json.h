// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The report as one JSON document (its schema is in the manual page), from
// the same facts, judgement and sentences as the text.
#pragma once

#include "words.h"

#include <cstdio>
#include <string_view>

// The document's format: fields are only added within a major version,
// never changed or removed; a new minor version adds some. The schema's
// identifier carries the major version.
inline constexpr int FORMAT_MAJOR = 2;
inline constexpr int FORMAT_MINOR = 2;
inline constexpr std::string_view SCHEMA_ID = "urn:find-can-port-check:report:2";
static_assert(SCHEMA_ID.ends_with(":2") && FORMAT_MAJOR == 2, "the schema's identifier carries the major version");

void print_json(std::FILE* out, const Report& report);
