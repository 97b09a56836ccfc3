// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "accounts.h"

#include <algorithm>
#include <cinttypes>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// uid and gid 4294967295 is (uid_t)-1, "no id".
constexpr std::int64_t ID_MAX = 4294967294;

// Calls `found(line)` for each line of /etc/passwd or /etc/group whose field
// 2 (the uid or gid) is `id`, until it returns true. Lines whose id is not a
// number are skipped, never taken for id 0.
template <typename Found> void each_entry(const Roots& roots, const char* file, std::int64_t id, Found found)
{
    Lines lines(path_of("%s/%s", roots.etc, file).data());
    std::string_view line;
    while (lines.next(line)) {
        std::string_view number;
        std::int64_t entry_id = 0;
        // The order of the tests matters: entry_id is compared only once the parse has succeeded,
        // so its starting 0 cannot match root's id by accident, and found runs only on a line that
        // has the right id.
        if (field_of(line, 2, number) && parse_number(number, 0, ID_MAX, entry_id) && entry_id == id && found(line)) {
            return;
        }
    }
}

// Compares whole names between commas, so "tom" is not found in "tomas,ann". An empty list holds
// nobody.
bool lists(std::string_view members, std::string_view name)
{
    while (!members.empty()) {
        const std::size_t comma = members.find(',');
        if (members.substr(0, comma) == name) {
            return true;
        }
        // With "ann,tom" the comma is at 3, so four characters go and "tom" remains; the last name
        // has no comma and empties the view, which ends the loop.
        members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
    return false;
}

} // namespace

void name_of(const Roots& roots, const char* file, std::int64_t id, Text& name)
{
    // The number goes in first, so it stays as the answer when the file cannot be read or has no
    // entry for the id.
    const Path number = path_of("%" PRId64, id);
    name.assign(number.data());
    each_entry(roots, file, id, [&](std::string_view entry) {
        std::string_view field;
        field_of(entry, 0, field);
        name.assign(field);
        return true;
    });
}

bool group_lists(const Roots& roots, std::int64_t id, std::string_view name)
{
    bool listed = false;
    each_entry(roots, "group", id, [&](std::string_view entry) {
        std::string_view members;
        listed = field_of(entry, 3, members) && lists(members, name);
        // Stops at the first entry with this id even when the name is not in it; a later entry
        // with the same gid is not consulted.
        return true;
    });
    return listed;
}

bool Caller::has_group(gid_t group) const
{
    // The search must end at group_count: the unused rest of the array is zeros and would match
    // group 0.
    const auto* end = groups.begin() + group_count;
    return std::find(groups.begin(), end, group) != end;
}

Caller current_caller(const Roots& roots)
{
    Caller caller;
    caller.uid = getuid();
    name_of(roots, "passwd", caller.uid, caller.name);
    const int count = getgroups(static_cast<int>(MAX_GROUPS), caller.groups.data());
    caller.groups_known = count >= 0;
    caller.group_count = count > 0 ? static_cast<std::size_t>(count) : 0;
    // getgroups(2) need not include the primary group, so it is added here, even after a failure.
    // The array has one slot beyond MAX_GROUPS for it; a duplicate does not affect has_group.
    caller.groups.at(caller.group_count++) = getgid();
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat status {};
        // The first of the three descriptors that is a terminal wins, as a nonzero device number
        // stops the later ones from replacing it.
        if (caller.terminal == 0 && isatty(descriptor) == 1 && fstat(descriptor, &status) == 0 &&
            S_ISCHR(status.st_mode)) {
            caller.terminal = status.st_rdev;
        }
    }
    return caller;
}
