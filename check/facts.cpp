// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "facts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The highest pid Linux can give (PID_MAX_LIMIT on 64-bit machines).
constexpr std::int64_t PID_MAX = 4194304;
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
        if (field_of(line, 2, number) && parse_number(number, 0, ID_MAX, entry_id) && entry_id == id && found(line)) {
            return;
        }
    }
}

void name_of(const Roots& roots, const char* file, std::int64_t id, Text& name)
{
    const Path number = path_of("%lld", static_cast<long long>(id));
    name.assign(number.data());
    each_entry(roots, file, id, [&](std::string_view entry) {
        std::string_view field;
        field_of(entry, 0, field);
        name.assign(field);
        return true;
    });
}

bool lists(std::string_view members, std::string_view name)
{
    while (!members.empty()) {
        const std::size_t comma = members.find(',');
        if (members.substr(0, comma) == name) {
            return true;
        }
        members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
    return false;
}

Reading read_number(const char* path, std::int64_t minimum, std::int64_t maximum)
{
    std::array<char, 32> buffer{};
    std::string_view text;
    Reading reading;
    reading.trouble = read_small(path, buffer, text);
    if (reading.trouble == Trouble::none && !parse_number(text, minimum, maximum, reading.value)) {
        reading.trouble = Trouble::malformed;
    }
    return reading;
}

// serial_core prints uartclk as a signed int (baud_base * 16), so from 2^31
// Hz on it reads back negative: -1 is 4294967295 Hz. Anything outside an
// int is not the kernel's.
Reading read_uartclk(const char* path)
{
    Reading reading = read_number(path, INT_MIN, INT_MAX);
    if (reading.known() && reading.value < 0) {
        reading.value += std::int64_t{1} << 32;
    }
    return reading;
}

// The UART's driver: since Linux 6.5 the device is the serial core's port,
// whose driver is "port", under a "ctrl" device; the UART's driver is above
// them.
void read_driver(const char* tty, PortFacts& facts)
{
    for (const char* device : {"device", "device/..", "device/../.."}) {
        std::array<char, PATH_MAX> target{};
        const ssize_t size = readlink(path_of("%s/%s/driver", tty, device).data(), target.data(), target.size());
        if (size < 0) {
            facts.driver_trouble = errno == ENOENT ? Trouble::missing : Trouble::failed;
            return;
        }
        if (static_cast<std::size_t>(size) >= target.size()) {
            facts.driver_trouble = Trouble::too_long; // cut: its last part could name any driver
            return;
        }
        const std::string_view link(target.data(), static_cast<std::size_t>(size));
        const std::string_view name = link.substr(link.rfind('/') + 1);
        facts.driver.assign(name);
        facts.driver_trouble = name.empty() ? Trouble::malformed : Trouble::none;
        if (name != "port" && name != "ctrl") {
            return;
        }
    }
}

// /proc/consoles ends each line with the console's device number, "4:64".
bool listed_console(const Roots& roots, dev_t device)
{
    Lines lines(path_of("%s/consoles", roots.proc).data());
    std::string_view line;
    while (lines.next(line)) {
        const std::string_view number = trimmed(line).substr(trimmed(line).find_last_of(" \t") + 1);
        const std::size_t colon = number.find(':');
        std::int64_t major_number = 0;
        std::int64_t minor_number = 0;
        if (colon != std::string_view::npos && parse_number(number.substr(0, colon), 0, UINT_MAX, major_number) &&
            parse_number(number.substr(colon + 1), 0, UINT_MAX, minor_number) &&
            makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number)) == device) {
            return true;
        }
    }
    return false;
}

void read_lock(const Roots& roots, bool hidepid, PortFacts& facts)
{
    std::array<char, 64> buffer{};
    std::string_view text;
    const Trouble trouble = read_small(path_of("%s/lock/LCK..ttyS%d", roots.run, facts.index).data(), buffer, text);
    if (trouble == Trouble::missing) {
        return;
    }
    facts.lock_exists = true;
    std::int64_t pid = 0;
    if (trouble != Trouble::none) {
        facts.lock_trouble = trouble;
        return;
    }
    // The usual lock file holds the pid in ASCII, padded with blanks.
    if (!parse_number(trimmed(text), 1, PID_MAX, pid)) {
        facts.lock_trouble = Trouble::malformed;
        return;
    }
    facts.lock_pid = static_cast<int>(pid);
    struct stat status {};
    if (stat(path_of("%s/%d", roots.proc, facts.lock_pid).data(), &status) == 0) {
        facts.lock_owner = PortFacts::LockOwner::alive;
    } else {
        facts.lock_owner = hidepid ? PortFacts::LockOwner::unknown : PortFacts::LockOwner::gone;
    }
}

// A directory opened as such, not through a link in its last part.
DIR* open_directory(const char* path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    DIR* directory = fdopendir(descriptor);
    if (directory == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return directory;
}

void add_holder(const Roots& roots, int pid, PortFacts& port)
{
    if (port.last_holder == pid) {
        return; // once for all its descriptors
    }
    port.last_holder = pid;
    if (port.holder_count == port.holders.size()) {
        port.more_holders += 1;
        return;
    }
    Holder& holder = port.holders.at(port.holder_count++);
    holder.pid = pid;
    std::array<char, 64> buffer{};
    std::string_view command;
    if (read_small(path_of("%s/%d/comm", roots.proc, pid).data(), buffer, command) == Trouble::none) {
        holder.command.assign(command);
    }
}

// Adds process `pid` to the holders of each port one of its descriptors
// really is; false, with errno, when its descriptors cannot be read.
bool holders_in(const Roots& roots, int pid, std::span<PortFacts> ports)
{
    const Path fd_path = path_of("%s/%d/fd", roots.proc, pid);
    DIR* descriptors = open_directory(fd_path.data());
    if (descriptors == nullptr) {
        return false;
    }
    while (const dirent* descriptor = readdir(descriptors)) {
        // stat follows the descriptor to the file it really holds.
        struct stat status {};
        if (descriptor->d_name[0] == '.' ||
            stat(path_of("%s/%s", fd_path.data(), descriptor->d_name).data(), &status) != 0 ||
            !S_ISCHR(status.st_mode)) {
            continue;
        }
        for (PortFacts& port : ports) {
            if (status.st_rdev == port.device) {
                add_holder(roots, pid, port);
            }
        }
    }
    closedir(descriptors);
    return true;
}

} // namespace

bool Caller::has_group(gid_t group) const
{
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
    caller.groups.at(caller.group_count++) = getgid();
    return caller;
}

bool proc_hides_processes(const Roots& roots)
{
    // mountinfo: "id parent major:minor root mountpoint options ... - type source superoptions"
    Lines lines(path_of("%s/self/mountinfo", roots.proc).data());
    std::string_view line;
    while (lines.next(line)) {
        std::string_view rest = line;
        for (int field = 0; field < 4 && !rest.empty(); ++field) {
            rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
        }
        const std::string_view mount_point = rest.substr(0, rest.find(' '));
        const std::size_t dash = line.find(" - ");
        if (mount_point != roots.proc || dash == std::string_view::npos) {
            continue;
        }
        const std::string_view tail = line.substr(dash + 3);
        if (!tail.starts_with("proc ")) {
            continue;
        }
        const std::size_t hidepid = tail.find("hidepid=");
        if (hidepid == std::string_view::npos) {
            return false;
        }
        const std::string_view value = tail.substr(hidepid + 8, tail.find_first_of(", ", hidepid) - hidepid - 8);
        return value != "0" && value != "off";
    }
    return false;
}

PortFacts gather(const Roots& roots, const Caller& caller, int index, bool hidepid)
{
    PortFacts facts;
    facts.index = index;
    facts.device_port = index;
    facts.groups_known = caller.groups_known;

    const Path node = path_of("%s/ttyS%d", roots.dev, index);
    struct stat status {};
    facts.node_is_link = lstat(node.data(), &status) == 0 && S_ISLNK(status.st_mode);
    if (stat(node.data(), &status) == 0) {
        facts.node_exists = true;
        facts.mode = status.st_mode;
        if (S_ISCHR(status.st_mode)) {
            facts.major = major(status.st_rdev);
            facts.minor = minor(status.st_rdev);
            // A ttyS node of another number opens that port: judge it as such.
            if (facts.major == SERIAL_MAJOR && facts.minor >= SERIAL_MINOR_BASE &&
                facts.minor - SERIAL_MINOR_BASE < 1U << 20U) {
                facts.device_port = static_cast<int>(facts.minor - SERIAL_MINOR_BASE);
            }
        }
        name_of(roots, "passwd", status.st_uid, facts.owner);
        facts.may_open = access(node.data(), R_OK | W_OK) == 0;
        facts.in_group = caller.has_group(status.st_gid);
        // The group's name, and whether /etc/group lists the caller in it.
        name_of(roots, "group", status.st_gid, facts.group);
        each_entry(roots, "group", status.st_gid, [&](std::string_view entry) {
            std::string_view members;
            facts.group_lists_you =
                !caller.name.cut && field_of(entry, 3, members) && lists(members, caller.name.view());
            return true;
        });
    }

    facts.device = makedev(SERIAL_MAJOR, SERIAL_MINOR_BASE + static_cast<unsigned>(facts.device_port));

    const Path tty = path_of("%s/class/tty/ttyS%d", roots.sys, facts.device_port);
    facts.in_kernel = tty[0] != '\0' && access(tty.data(), F_OK) == 0;
    if (facts.in_kernel) {
        facts.type = read_number(path_of("%s/type", tty.data()).data(), 0, INT_MAX);
        facts.uartclk = read_uartclk(path_of("%s/uartclk", tty.data()).data());
        read_driver(tty.data(), facts);
        std::array<char, 8> buffer{};
        std::string_view console;
        facts.console =
            read_small(path_of("%s/console", tty.data()).data(), buffer, console) == Trouble::none && console == "Y";
    }
    // /proc/consoles names every console, the kernel's own attribute only its
    // own view of this port.
    facts.console = facts.console || listed_console(roots, facts.device);

    read_lock(roots, hidepid, facts);
    return facts;
}

int find_holders(const Roots& roots, std::span<PortFacts> ports)
{
    int hidden = 0;
    DIR* processes = open_directory(roots.proc);
    if (processes == nullptr) {
        return hidden;
    }
    const int self = getpid();
    while (const dirent* process = readdir(processes)) {
        std::int64_t pid = 0;
        if (parse_number(process->d_name, 1, INT_MAX, pid) && pid != self &&
            !holders_in(roots, static_cast<int>(pid), ports)) {
            // Another user's process; one that has just ended is no holder.
            hidden += errno == EACCES || errno == EPERM ? 1 : 0;
        }
    }
    closedir(processes);
    return hidden;
}
