// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "processes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The highest pid Linux can give (PID_MAX_LIMIT on 64-bit machines).
constexpr std::int64_t PID_MAX = 4194304;

Holder holder_of(const Roots& roots, int pid)
{
    Holder holder;
    holder.pid = pid;
    std::array<char, 64> buffer{};
    std::string_view command;
    if (read_small(path_of("%s/%d/comm", roots.proc, pid).data(), buffer, command) == Trouble::none) {
        holder.command.assign(command);
    }
    return holder;
}

void add_holder(const Roots& roots, int pid, PortFacts& port)
{
    if (port.last_holder == pid) {
        return; // once for all its descriptors
    }
    port.last_holder = pid;
    port.holders.add(holder_of(roots, pid));
}

// /dev/ptmx, whose every open is a new pseudo-terminal's master.
constexpr unsigned PTMX_MAJOR = 5;
constexpr unsigned PTMX_MINOR = 2;

// The slave of the pseudo-terminal whose master descriptor `fd` is, from
// its "tty-index:" line in /proc/<pid>/fdinfo/<fd>: /dev/pts/N is 136:N.
dev_t slave_of(const Roots& roots, int pid, const char* fd)
{
    Lines lines(path_of("%s/%d/fdinfo/%s", roots.proc, pid, fd).data());
    std::string_view line;
    std::int64_t index = 0;
    while (lines.next(line)) {
        if (line.starts_with("tty-index:") && parse_number(trimmed(line.substr(10)), 0, (1 << 20) - 1, index)) {
            return makedev(PTY_SLAVE_MAJOR_FIRST, static_cast<unsigned>(index));
        }
    }
    return 0;
}

// Adds process `pid` to the holders of each port one of its descriptors
// really is; false, with errno, when its descriptors cannot be read. A
// process that holds a pseudo-terminal's master is its relay (socat,
// ser2net, the tests' simulator), and no other program on it, even where it
// holds the slave too.
bool holders_in(const Roots& roots, int pid, std::span<PortFacts> ports)
{
    const Path fd_path = path_of("%s/%d/fd", roots.proc, pid);
    DIR* descriptors = open_directory(fd_path.data());
    if (descriptors == nullptr) {
        return false;
    }
    std::array<bool, PORT_COUNT + MAX_OTHER_DEVICES> holds{};
    std::array<bool, PORT_COUNT + MAX_OTHER_DEVICES> relays{};
    while (const dirent* descriptor = readdir(descriptors)) {
        // stat follows the descriptor to the file it really holds.
        struct stat status {};
        if (descriptor->d_name[0] == '.' ||
            stat(path_of("%s/%s", fd_path.data(), descriptor->d_name).data(), &status) != 0 ||
            !S_ISCHR(status.st_mode)) {
            continue;
        }
        const bool master = status.st_rdev == makedev(PTMX_MAJOR, PTMX_MINOR);
        const dev_t slave = master ? slave_of(roots, pid, descriptor->d_name) : 0;
        for (std::size_t i = 0; i < ports.size() && i < holds.size(); ++i) {
            holds.at(i) = holds.at(i) || status.st_rdev == ports[i].device;
            relays.at(i) = relays.at(i) || (slave != 0 && ports[i].pseudo_terminal && slave == ports[i].device);
        }
    }
    closedir(descriptors);
    for (std::size_t i = 0; i < ports.size() && i < holds.size(); ++i) {
        if (relays.at(i)) {
            ports[i].relay = holder_of(roots, pid);
        } else if (holds.at(i)) {
            add_holder(roots, pid, ports[i]);
        }
    }
    return true;
}

// The controlling terminal of process `pid`, from /proc/<pid>/stat, which
// any user may read where its descriptors may not be read: a getty makes the
// line it serves its controlling terminal. 0 where there is none.
dev_t controlling_terminal(const Roots& roots, int pid)
{
    // The longest stat line is well under 1 KB.
    std::array<char, 2048> buffer{};
    std::string_view stat;
    if (read_small(path_of("%s/%d/stat", roots.proc, pid).data(), buffer, stat) != Trouble::none) {
        return 0;
    }
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold
    // anything, spaces and ')' among it, so the fields start after the last ')'.
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) {
        return 0;
    }
    std::string_view rest = stat.substr(name_end + 1);
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
        field = rest.substr(0, rest.find(' '));
        rest.remove_prefix(field.size());
    }
    std::int64_t number = 0;
    if (!parse_number(field, INT_MIN, INT_MAX, number) || number == 0) {
        return 0;
    }
    // The kernel's encoding: minor in bits 0-7 and 20-31, major in bits 8-19.
    const auto code = static_cast<std::uint32_t>(number);
    return makedev((code >> 8U) & 0xfffU, (code & 0xffU) | ((code >> 12U) & 0xfff00U));
}

// /run/utmp as glibc writes it on every Debian architecture: records of 384
// bytes, the type (a short) at 0, the pid at 4, and at 8 the line's name
// under /dev, in 32 bytes ended by a zero only when shorter.
constexpr std::size_t UTMP_RECORD = 384;
constexpr std::size_t UTMP_PID = 4;
constexpr std::size_t UTMP_LINE = 8;
constexpr std::size_t UTMP_LINE_SIZE = 32;
constexpr std::int16_t LOGIN_PROCESS = 6; // a getty waits on the line
constexpr std::int16_t USER_PROCESS = 7;  // someone is logged in on it
// Far more than a machine has lines; a longer file is not read further.
constexpr std::size_t MAX_UTMP_RECORDS = 16384;

} // namespace

bool proc_hides_processes(const Roots& roots)
{
    // mountinfo: "id parent major:minor root mountpoint options ... - type source superoptions".
    // Where proc is mounted more than once on the same point, the last line
    // is the mount in sight.
    Lines lines(path_of("%s/self/mountinfo", roots.proc).data());
    std::string_view line;
    bool hides = false;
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
        // "proc SOURCE OPTIONS": the source is whatever the mount was given
        // (`mount -t proc hidepid=2 /proc` makes it "hidepid=2", and hides
        // nothing); only the super options are the kernel's.
        std::string_view tail = line.substr(dash + 3);
        if (!tail.starts_with("proc ")) {
            continue;
        }
        tail.remove_prefix(5);
        tail.remove_prefix(std::min(tail.size(), tail.find(' ') + 1));
        const std::string_view options = tail.substr(0, tail.find(' '));
        hides = false;
        for (std::string_view left = options; !left.empty();) {
            const std::string_view option = left.substr(0, left.find(','));
            left.remove_prefix(std::min(left.size(), option.size() + 1));
            // 1 noaccess, 2 invisible, 4 ptraceable: other users' processes hidden; 0 off: not.
            // subset=pid hides the files that are no process, not processes.
            if (option.starts_with("hidepid=")) {
                const std::string_view value = option.substr(8);
                hides = value != "0" && value != "off";
            }
        }
    }
    return hides;
}

void look_at_processes(const Roots& roots, std::span<PortFacts> devices, Surroundings& surroundings)
{
    DIR* processes = open_directory(roots.proc);
    surroundings.processes_listed = false;
    if (processes == nullptr) {
        return;
    }
    const int self = getpid();
    int seen = 0;
    while (const dirent* process = readdir(processes)) {
        std::int64_t number = 0;
        if (!parse_number(process->d_name, 1, INT_MAX, number)) {
            continue;
        }
        seen += 1; // the check itself too: a mounted /proc shows at least that
        if (number == self) {
            continue;
        }
        const auto pid = static_cast<int>(number);
        std::array<char, 64> buffer{};
        std::string_view command;
        if (read_small(path_of("%s/%d/comm", roots.proc, pid).data(), buffer, command) == Trouble::none) {
            const auto* program = std::find(PROGRAM_NAMES.begin(), PROGRAM_NAMES.end(), command);
            if (program != PROGRAM_NAMES.end()) {
                surroundings.running.at(static_cast<std::size_t>(program - PROGRAM_NAMES.begin())) = pid;
            }
        }
        if (!holders_in(roots, pid, devices) && (errno == EACCES || errno == EPERM)) {
            // Another user's process (one that has just ended is no holder):
            // its open files are not seen, its controlling terminal is.
            surroundings.hidden_processes += 1;
            const dev_t terminal = controlling_terminal(roots, pid);
            for (PortFacts& device : devices) {
                if (terminal != 0 && device.device == terminal) {
                    add_holder(roots, pid, device);
                }
            }
        }
    }
    closedir(processes);
    surroundings.processes_listed = seen > 0;
}

Trouble read_logins(const Roots& roots, std::span<PortFacts> devices, bool hidepid)
{
    const File file(path_of("%s/utmp", roots.run).data());
    if (file.trouble() != Trouble::none) {
        return file.trouble();
    }
    std::array<char, UTMP_RECORD> record{};
    for (std::size_t count = 0; count < MAX_UTMP_RECORDS; ++count) {
        if (read(file.descriptor(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            return Trouble::none; // the end, or a record cut short
        }
        std::int16_t type = 0;
        std::int32_t pid = 0;
        std::memcpy(&type, record.data(), sizeof type);
        std::memcpy(&pid, record.data() + UTMP_PID, sizeof pid);
        const std::string_view line(record.data() + UTMP_LINE, strnlen(record.data() + UTMP_LINE, UTMP_LINE_SIZE));
        if ((type != LOGIN_PROCESS && type != USER_PROCESS) || pid <= 0 || pid > PID_MAX || line.empty() ||
            line.find("..") != std::string_view::npos) {
            continue;
        }
        // The line by the device its node opens, as everything here.
        struct stat status {};
        if (stat(path_of("%s/%.*s", roots.dev, static_cast<int>(line.size()), line.data()).data(), &status) != 0 ||
            !S_ISCHR(status.st_mode)) {
            continue;
        }
        struct stat process {};
        if (!hidepid && stat(path_of("%s/%d", roots.proc, pid).data(), &process) != 0) {
            continue; // stale: its process is gone
        }
        for (PortFacts& device : devices) {
            if (device.device == status.st_rdev) {
                device.login_pid = pid;
                device.session = device.session || type == USER_PROCESS;
            }
        }
    }
    return Trouble::none;
}

void read_lock(const Roots& roots, bool hidepid, PortFacts& facts)
{
    std::array<char, 64> buffer{};
    std::string_view text;
    const Trouble trouble = read_small(path_of("%s/lock/LCK..%s", roots.run, facts.name.c_str()).data(), buffer, text);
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
    // A pid that /proc does not show has ended, unless /proc hides it or is
    // not mounted (no /proc/self).
    if (stat(path_of("%s/%d", roots.proc, facts.lock_pid).data(), &status) == 0) {
        facts.lock_owner = PortFacts::LockOwner::alive;
    } else if (hidepid || stat(path_of("%s/self", roots.proc).data(), &status) != 0) {
        facts.lock_owner = PortFacts::LockOwner::unknown;
    } else {
        facts.lock_owner = PortFacts::LockOwner::gone;
    }
}

void look_at_machine(const Roots& roots, Surroundings& surroundings)
{
    if (access(path_of("%s/.dockerenv", roots.top).data(), F_OK) == 0) {
        surroundings.container.assign("/.dockerenv");
    } else if (access(path_of("%s/.containerenv", roots.run).data(), F_OK) == 0) {
        surroundings.container.assign("/run/.containerenv");
    } else {
        std::array<char, 64> buffer{};
        std::string_view manager;
        if (read_small(path_of("%s/systemd/container", roots.run).data(), buffer, manager) == Trouble::none &&
            !trimmed(manager).empty()) {
            surroundings.container.assign(trimmed(manager));
        }
        Lines lines(path_of("%s/1/cgroup", roots.proc).data());
        std::string_view line;
        while (surroundings.container.empty() && lines.next(line)) {
            for (const std::string_view word : {"docker", "lxc", "kubepods", "libpod", "containerd"}) {
                if (line.find(word) != std::string_view::npos) {
                    surroundings.container.assign(
                        path_of("%.*s in /proc/1/cgroup", static_cast<int>(word.size()), word.data()).data());
                    break;
                }
            }
        }
    }
    std::array<char, 256> buffer{};
    std::string_view release;
    if (read_small(path_of("%s/sys/kernel/osrelease", roots.proc).data(), buffer, release) == Trouble::none) {
        surroundings.wsl =
            release.find("icrosoft") != std::string_view::npos || release.find("WSL") != std::string_view::npos;
    }
    for (const char* file : {"bin/brltty", "sbin/brltty", "lib/udev/rules.d/85-brltty.rules"}) {
        surroundings.brltty_installed =
            surroundings.brltty_installed || access(path_of("%s/%s", roots.usr, file).data(), F_OK) == 0;
    }
}
