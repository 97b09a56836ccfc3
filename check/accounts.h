// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// Who is who: the caller, and the names of users and groups from
// /etc/passwd and /etc/group, read as input like every other file.
#pragma once

#include "facts.h"

#include <cstdint>
#include <string_view>

Caller current_caller(const Roots& roots);
// The name `file` ("passwd" or "group") gives id `id`, or the number itself.
void name_of(const Roots& roots, const char* file, std::int64_t id, Text& name);
// Whether /etc/group lists `name` among the members of group `id`.
bool group_lists(const Roots& roots, std::int64_t id, std::string_view name);
