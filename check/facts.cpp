// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "facts.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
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
    const Path number = path_of("%" PRId64, id);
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
    if (stat(path_of("%s/%d", roots.proc, facts.lock_pid).data(), &status) == 0) {
        facts.lock_owner = PortFacts::LockOwner::alive;
    } else {
        facts.lock_owner = hidepid ? PortFacts::LockOwner::unknown : PortFacts::LockOwner::gone;
    }
}

// The kernel's name for the tty of a device number: /sys/dev/char/M:m is a
// link to the device, whose folder bears the name.
void tty_of(const Roots& roots, dev_t device, Text& name)
{
    std::array<char, PATH_MAX> target{};
    const ssize_t size = readlink(path_of("%s/dev/char/%u:%u", roots.sys, major(device), minor(device)).data(),
                                  target.data(), target.size());
    if (size > 0 && static_cast<std::size_t>(size) < target.size()) {
        const std::string_view link(target.data(), static_cast<std::size_t>(size));
        if (link.find("/tty/") != std::string_view::npos) {
            name.assign(link.substr(link.rfind('/') + 1));
            return;
        }
    }
    // No sysfs entry (a made tree, an old kernel): a ttyS by its number.
    if (major(device) == SERIAL_MAJOR && minor(device) >= SERIAL_MINOR_BASE) {
        name.assign(path_of("ttyS%u", minor(device) - SERIAL_MINOR_BASE).data());
    }
}

// /sys/class/tty/<name>/dev: "188:0".
bool device_number(const Roots& roots, const char* name, dev_t& device)
{
    std::array<char, 32> buffer{};
    std::string_view text;
    if (read_small(path_of("%s/class/tty/%s/dev", roots.sys, name).data(), buffer, text) != Trouble::none) {
        return false;
    }
    const std::size_t colon = text.find(':');
    std::int64_t major_number = 0;
    std::int64_t minor_number = 0;
    if (colon == std::string_view::npos || !parse_number(text.substr(0, colon), 0, UINT_MAX, major_number) ||
        !parse_number(text.substr(colon + 1), 0, UINT_MAX, minor_number)) {
        return false;
    }
    device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
    return true;
}

void gather_node(const Roots& roots, const Caller& caller, PortFacts& facts)
{
    const Path node = path_of("%s/%s", roots.dev, facts.name.c_str());
    struct stat status {};
    facts.node_is_link = lstat(node.data(), &status) == 0 && S_ISLNK(status.st_mode);
    if (stat(node.data(), &status) != 0) {
        return;
    }
    facts.node_exists = true;
    facts.mode = status.st_mode;
    if (S_ISCHR(status.st_mode)) {
        facts.device = status.st_rdev;
        // A node of another number opens that device: judge it as such.
        facts.tty = Text{};
        tty_of(roots, status.st_rdev, facts.tty);
    }
    name_of(roots, "passwd", status.st_uid, facts.owner);
    facts.may_open = access(node.data(), R_OK | W_OK) == 0;
    facts.group_id = status.st_gid;
    facts.in_group = caller.has_group(status.st_gid);
    // The group's name, and whether /etc/group lists the caller in it.
    name_of(roots, "group", status.st_gid, facts.group);
    each_entry(roots, "group", status.st_gid, [&](std::string_view entry) {
        std::string_view members;
        facts.group_lists_you = !caller.name.cut && field_of(entry, 3, members) && lists(members, caller.name.view());
        return true;
    });
}

void read_usb(const char* tty, Usb& usb)
{
    // The tty's device is a USB interface (ttyACM) or a usb-serial port
    // below one (ttyUSB); the USB device with the ids is above.
    for (const char* device : {"device/..", "device/../..", "device/../../.."}) {
        const Path folder = path_of("%s/%s", tty, device);
        struct Field {
            const char* file;
            Text& text;
        };
        const std::array<Field, 5> fields{{{"idVendor", usb.vendor},
                                           {"idProduct", usb.product},
                                           {"manufacturer", usb.manufacturer},
                                           {"product", usb.product_name},
                                           {"serial", usb.serial}}};
        for (const Field& field : fields) {
            std::array<char, Text::CAPACITY + 1> buffer{};
            std::string_view text;
            const Trouble trouble = read_small(path_of("%s/%s", folder.data(), field.file).data(), buffer, text);
            if (trouble == Trouble::none) {
                field.text.assign(trimmed(text));
            } else if (trouble == Trouble::too_long) {
                field.text.assign(std::string_view(buffer.data(), buffer.size()));
            }
        }
        if (!usb.vendor.empty()) {
            usb.present = true;
            return;
        }
    }
}

// The links in /dev/serial/by-id or by-path that name the device.
template <std::size_t N>
void serial_names(const Roots& roots, const char* kind, dev_t device, std::array<Text, N>& names, std::size_t& count)
{
    const Path folder = path_of("%s/serial/%s", roots.dev, kind);
    DIR* links = open_directory(folder.data());
    if (links == nullptr) {
        return;
    }
    while (const dirent* link = readdir(links)) {
        struct stat status {};
        if (link->d_name[0] != '.' && count < N &&
            stat(path_of("%s/%s", folder.data(), link->d_name).data(), &status) == 0 && S_ISCHR(status.st_mode) &&
            status.st_rdev == device) {
            names.at(count++).assign(path_of("/dev/serial/%s/%s", kind, link->d_name).data());
        }
    }
    closedir(links);
}

void gather_tty(const Roots& roots, PortFacts& facts)
{
    // /proc/consoles names every console by its device number, whatever the
    // kernel's name for it; the port's own attribute only its view of itself.
    facts.console = listed_console(roots, facts.device);
    if (facts.tty.empty()) {
        return;
    }
    const Path tty = path_of("%s/class/tty/%s", roots.sys, facts.tty.c_str());
    facts.in_kernel = tty[0] != '\0' && access(tty.data(), F_OK) == 0;
    if (facts.in_kernel) {
        struct stat status {};
        facts.has_device = lstat(path_of("%s/device", tty.data()).data(), &status) == 0;
        facts.type = read_number(path_of("%s/type", tty.data()).data(), 0, INT_MAX);
        facts.uartclk = read_uartclk(path_of("%s/uartclk", tty.data()).data());
        read_driver(tty.data(), facts);
        read_usb(tty.data(), facts.usb);
        std::array<char, 8> buffer{};
        std::string_view console;
        facts.console =
            facts.console ||
            (read_small(path_of("%s/console", tty.data()).data(), buffer, console) == Trouble::none && console == "Y");
    }
}

void gather_device(const Roots& roots, const Caller& caller, bool hidepid, PortFacts& facts)
{
    facts.groups_known = caller.groups_known;
    gather_node(roots, caller, facts);
    gather_tty(roots, facts);
    serial_names(roots, "by-id", facts.device, facts.by_id, facts.by_id_count);
    serial_names(roots, "by-path", facts.device, facts.by_path, facts.by_path_count);
    facts.getty_enabled =
        access(path_of("%s/systemd/system/getty.target.wants/serial-getty@%s.service", roots.etc, facts.name.c_str())
                   .data(),
               F_OK) == 0;
    read_lock(roots, hidepid, facts);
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

NodeKind kind_of(mode_t mode)
{
    return S_ISCHR(mode)    ? NodeKind::character_device
           : S_ISREG(mode)  ? NodeKind::regular_file
           : S_ISDIR(mode)  ? NodeKind::directory
           : S_ISFIFO(mode) ? NodeKind::fifo
           : S_ISBLK(mode)  ? NodeKind::block_device
           : S_ISSOCK(mode) ? NodeKind::socket
                            : NodeKind::other;
}

void Devices::add_other(const PortFacts& facts)
{
    if (PORT_COUNT + other_count_ == every_.size()) {
        more_others_ += 1;
        return;
    }
    // In the order of their names, whatever readdir's.
    std::size_t at = PORT_COUNT + other_count_++;
    for (; at > PORT_COUNT && every_.at(at - 1).name.view() > facts.name.view(); --at) {
        every_.at(at) = every_.at(at - 1);
    }
    every_.at(at) = facts;
}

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
        const std::string_view tail = line.substr(dash + 3);
        if (!tail.starts_with("proc ")) {
            continue;
        }
        const std::size_t hidepid = tail.find("hidepid=");
        if (hidepid == std::string_view::npos) {
            hides = false;
            continue;
        }
        const std::string_view value = tail.substr(hidepid + 8, tail.find_first_of(", ", hidepid) - hidepid - 8);
        hides = value != "0" && value != "off";
    }
    return hides;
}

int PortFacts::serial_port() const
{
    const std::string_view kernel_name = tty.view();
    std::int64_t number = -1;
    return kernel_name.starts_with("ttyS") && parse_number(kernel_name.substr(4), 0, INT_MAX, number)
               ? static_cast<int>(number)
               : -1;
}

PortFacts gather(const Roots& roots, const Caller& caller, int index, bool hidepid)
{
    PortFacts facts;
    facts.index = index;
    facts.name.assign(path_of("ttyS%d", index).data());
    facts.tty = facts.name;
    facts.device = makedev(SERIAL_MAJOR, SERIAL_MINOR_BASE + static_cast<unsigned>(index));
    gather_device(roots, caller, hidepid, facts);
    return facts;
}

void gather_others(const Roots& roots, const Caller& caller, bool hidepid, Devices& devices)
{
    const Path folder = path_of("%s/class/tty", roots.sys);
    DIR* ttys = open_directory(folder.data());
    if (ttys == nullptr) {
        return;
    }
    while (const dirent* tty = readdir(ttys)) {
        const std::string_view name = tty->d_name;
        std::int64_t number = 0;
        const bool serial = name.starts_with("ttyS") && parse_number(name.substr(4), 0, INT_MAX, number);
        struct stat status {};
        if (name.starts_with('.') || (serial && number < PORT_COUNT) ||
            lstat(path_of("%s/%s/device", folder.data(), tty->d_name).data(), &status) != 0) {
            continue; // a scanned port, or a tty with no device behind it (a console, a pty)
        }
        PortFacts facts;
        facts.name.assign(name);
        facts.tty = facts.name;
        if (!device_number(roots, tty->d_name, facts.device)) {
            continue;
        }
        // The 8250 driver makes ttyS nodes for every port it might have.
        const Reading type = read_number(path_of("%s/%s/type", folder.data(), tty->d_name).data(), 0, INT_MAX);
        if (serial && type.known() && type.value == 0) {
            continue;
        }
        gather_device(roots, caller, hidepid, facts);
        devices.add_other(facts);
    }
    closedir(ttys);
}

void look_at_processes(const Roots& roots, std::span<PortFacts> devices, Surroundings& surroundings)
{
    DIR* processes = open_directory(roots.proc);
    if (processes == nullptr) {
        return;
    }
    const int self = getpid();
    while (const dirent* process = readdir(processes)) {
        std::int64_t number = 0;
        if (!parse_number(process->d_name, 1, INT_MAX, number) || number == self) {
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
}

void read_logins(const Roots& roots, std::span<PortFacts> devices, bool hidepid)
{
    const File file(path_of("%s/utmp", roots.run).data());
    if (file.trouble() != Trouble::none) {
        return;
    }
    std::array<char, UTMP_RECORD> record{};
    for (std::size_t count = 0; count < MAX_UTMP_RECORDS; ++count) {
        if (read(file.descriptor(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            return; // the end, or a record cut short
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
            }
        }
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

Devices gather_all(const Roots& roots, const Caller& caller, Surroundings& surroundings, Scope scope)
{
    surroundings.hidepid = proc_hides_processes(roots);
    Devices devices;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = gather(roots, caller, index, surroundings.hidepid);
    }
    if (scope == Scope::scan_safety) {
        read_logins(roots, devices.ports(), surroundings.hidepid);
        return devices;
    }
    gather_others(roots, caller, surroundings.hidepid, devices);
    read_logins(roots, devices.all(), surroundings.hidepid);
    look_at_processes(roots, devices.all(), surroundings);
    look_at_machine(roots, surroundings);
    return devices;
}
