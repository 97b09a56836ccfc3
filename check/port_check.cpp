// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "port_check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// assess rejects a node with another major and print_reason quotes the expected one, both from
// this constant, so the test and its message agree.
constexpr unsigned SERIAL_MAJOR = 4; // the kernel's ttyS devices

using Path = std::array<char, 512>;

// printf-style, so the compiler checks every format against its arguments;
// a path too long for the buffer is cut, and then names nothing.
[[gnu::format(printf, 1, 2)]] Path path_of(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    // Zero-filled, and returned by value, so a caller may pass path_of(...).data() straight into a
    // call: the temporary lives until the end of that full expression. Keeping the pointer for a
    // later statement would leave it dangling.
    Path path{};
    va_list arguments{};
    va_start(arguments, format);
    std::vsnprintf(path.data(), path.size(), format, arguments); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(arguments);
    return path;
}

template <std::size_t N> void copy(std::array<char, N>& to, std::string_view from)
{
    // Cuts a longer text to N - 1 bytes so that the terminator fits; with N = 16, a name of 20
    // bytes keeps its first 15. The bytes after the terminator keep their old content, so readers
    // must stop at it.
    const std::size_t size = std::min(from.size(), N - 1);
    std::memcpy(to.data(), from.data(), size);
    to[size] = '\0';
}

// The first line of a small file, without its newline; false if unreadable.
template <std::size_t N> bool read_line(const char* path, std::array<char, N>& line)
{
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    const bool read = std::fgets(line.data(), static_cast<int>(N), file) != nullptr;
    std::fclose(file);
    // An empty file still counts as read: the line becomes the empty string and the result is
    // true. Only a file that cannot be opened gives false, and then line is left untouched, which
    // find_holders relies on for its fallback name.
    if (!read) {
        line[0] = '\0';
    }
    line[std::strcspn(line.data(), "\n")] = '\0';
    return true;
}

bool read_number(const char* path, unsigned long& number)
{
    // An unopenable file leaves number as it was, so the caller's default stands. A line that does
    // not start with a number sets it to 0 and returns false.
    std::array<char, 32> line{};
    if (!read_line(path, line)) {
        return false;
    }
    char* end = nullptr;
    number = std::strtoul(line.data(), &end, 10);
    return end != line.data();
}

// Field `field` (from 0) of a colon-separated line.
std::string_view field_of(std::string_view line, int field)
{
    // Each round drops one field with its colon. In "dialout:x:20:ann,bob", field 2 drops
    // "dialout:" and "x:" and returns "20"; field 3 returns "ann,bob", as substr with npos runs to
    // the end. A line with too few colons gives an empty view. The result points into line and
    // lives no longer than it.
    for (; field > 0; --field) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return {};
        }
        line.remove_prefix(colon + 1);
    }
    return line.substr(0, line.find(':'));
}

// Calls `found(line)` for each line of /etc/passwd or /etc/group whose field
// 2 (the uid or gid) is `id`, until it returns true.
template <typename Found> void each_entry(const Roots& roots, const char* file, unsigned id, Found found)
{
    const Path path = path_of("%s/%s", roots.etc, file);
    std::FILE* entries = std::fopen(path.data(), "re");
    if (entries == nullptr) {
        return;
    }
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), entries) != nullptr) {
        std::string_view entry(line.data(), std::strcspn(line.data(), "\n"));
        const std::string_view number = field_of(entry, 2);
        // strtoul needs a terminated string, and the view is followed by the rest of the line, so
        // the field is copied out first.
        std::array<char, 16> digits{};
        copy(digits, number);
        // The test for an empty field matters because strtoul would read it as 0 and match root's
        // id. The entry handed to found points into the line buffer, which the next fgets
        // overwrites, so found must copy what it wants to keep.
        if (!number.empty() && std::strtoul(digits.data(), nullptr, 10) == id && found(entry)) {
            break;
        }
    }
    std::fclose(entries);
}

void name_of(const Roots& roots, const char* file, unsigned id, Name& name)
{
    // The number goes in first as the fallback: an id without an entry, or a file that cannot be
    // opened, leaves for example "1000" as the name. The callback returns true, so the first
    // matching entry wins.
    std::snprintf(name.data(), name.size(), "%u", id);
    each_entry(roots, file, id, [&](std::string_view entry) {
        copy(name, field_of(entry, 0));
        return true;
    });
}

bool lists(std::string_view members, std::string_view name)
{
    while (!members.empty()) {
        const std::size_t comma = members.find(',');
        // Compares whole members, so "ann" is not found in "joann,bob". When no comma is left,
        // substr takes the rest, and removing everything then ends the loop.
        if (members.substr(0, comma) == name) {
            return true;
        }
        members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
    }
    return false;
}

// The kernel's names for the 8250 family's UART types (serial_core.h).
constexpr std::array<const char*, 15> UART_TYPES{"unknown", "8250",  "16450",   "16550", "16550A",
                                                 "Cirrus",  "16650", "16650V2", "16750", "Startech",
                                                 "16C950",  "16654", "16850",   "RSA",   "NS16550A"};

void print_kind(std::FILE* out, const PortFacts& facts)
{
    // The type is the index into the table: 4 prints 16550A, 14 prints NS16550A, and 15 or more
    // prints its number. The sign is checked before the cast, since a negative type would become a
    // huge index. Type 0 is excluded here and reported as no_uart instead.
    if (facts.type > 0 && static_cast<std::size_t>(facts.type) < UART_TYPES.size()) {
        std::fprintf(out, "%s", UART_TYPES[static_cast<std::size_t>(facts.type)]);
    } else {
        std::fprintf(out, "UART type %d", facts.type);
    }
}

double error_percent(unsigned long speed)
{
    // Both sides are converted before subtracting, because the difference of two unsigned values
    // would wrap for a speed below the wanted one. The sign survives for the report: against a
    // wanted 2000000, 1843200 gives about -7.8.
    return (static_cast<double>(speed) - static_cast<double>(WANTED_BAUD)) * 100.0 / static_cast<double>(WANTED_BAUD);
}

const char* file_type(mode_t mode)
{
    // Character devices have no case here, because the reason that prints this is set by assess
    // only for nodes that are something else.
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a device";
}

// "crw-rw----"
std::array<char, 11> mode_string(mode_t mode)
{
    std::array<char, 11> text{};
    // The array starts zeroed and only ten of its eleven bytes are written, which leaves the
    // terminator.
    text[0] = S_ISCHR(mode) ? 'c' : S_ISDIR(mode) ? 'd' : S_ISFIFO(mode) ? 'p' : S_ISBLK(mode) ? 'b' : '-';
    constexpr std::string_view letters = "rwxrwxrwx";
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
        // 0400 is the owner's read bit, and each shift moves one permission to the right, down to
        // 0001 for others' execute. Mode 0660 on a character device sets bits 0, 1, 3 and 4 of the
        // loop and gives "crw-rw----".
        text[bit + 1] = (mode & (0400U >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

// A reason in a short phrase that names its figure.
void print_reason(std::FILE* out, const PortFacts& facts, Reason reason)
{
    // Reads facts only, and trusts that assess set the reason from these same facts; the figures
    // of another port would give a false explanation.
    switch (reason) {
    case Reason::no_node: std::fprintf(out, "no device node"); break;
    case Reason::not_a_device: std::fprintf(out, "not a serial device: %s", file_type(facts.mode)); break;
    case Reason::not_serial:
        // Minor numbers of the ttyS devices start at 64, so ttyS0 is 4:64 and ttyS8 is 4:72.
        std::fprintf(out, "not a serial port: character device %u:%u, not %u:%d", facts.major, facts.minor,
                     SERIAL_MAJOR, 64 + facts.index);
        break;
    case Reason::not_in_kernel:
        std::fprintf(out, "the kernel has no ttyS%d: its serial driver made fewer ports", facts.index);
        break;
    case Reason::no_uart:
        std::fprintf(out, "no UART behind the node (type 0): it opens, and every call on it then fails with EIO");
        break;
    case Reason::too_slow:
        print_kind(out, facts);
        // The UART divides its clock by 16 and then by a divisor of at least 1, so a sixteenth of
        // the clock is the ceiling: 1843200 Hz gives at most 115200 baud.
        std::fprintf(out, " at %lu Hz: at most %lu baud, cannot run at %lu", facts.uartclk, facts.uartclk / 16,
                     WANTED_BAUD);
        break;
    case Reason::inexact_speed: {
        const unsigned long speed = speed_for_2000000(facts.uartclk);
        print_kind(out, facts);
        std::fprintf(out, " at %lu Hz: asked for %lu it would run at %lu (%+.1f %%)", facts.uartclk, WANTED_BAUD, speed,
                     error_percent(speed));
        break;
    }
    case Reason::console: std::fprintf(out, "the system console"); break;
    case Reason::held_open:
        std::fprintf(out, "held open by ");
        for (std::size_t i = 0; i < facts.holder_count; ++i) {
            std::fprintf(out, "%s%s (pid %d)", i == 0 ? "" : ", ", facts.holders.at(i).command.data(),
                         facts.holders.at(i).pid);
        }
        break;
    case Reason::locked:
        std::fprintf(out, "locked by pid %d (lock file LCK..ttyS%d)", facts.lock_pid, facts.index);
        break;
    case Reason::denied:
        // The order goes from what the session already has to what it could gain. A session in the
        // group gets the mode shown, since membership did not help. A caller listed in /etc/group
        // but without the group in this session needs a new login, as a process gets its groups at
        // login. Next, a group with both read and write (060) is named as the one to join;
        // otherwise the mode and owners are shown.
        if (facts.in_group) {
            std::fprintf(out, "you may not open it read-write, even in group %s (%s)", facts.group.data(),
                         mode_string(facts.mode).data());
        } else if (facts.group_lists_you) {
            std::fprintf(out, "you are in group %s, but not yet in this session: log in again", facts.group.data());
        } else if ((facts.mode & 060U) == 060U) {
            std::fprintf(out, "you are not in group %s", facts.group.data());
        } else {
            std::fprintf(out, "you may not open it read-write (%s %s:%s)", mode_string(facts.mode).data(),
                         facts.owner.data(), facts.group.data());
        }
        break;
    // Not a reason but the number of them; the case is here so that the switch names this
    // enumerator too and needs no default.
    case Reason::count: break;
    }
}

// What a summary says of the commonest reason, in a word or two.
constexpr std::array<const char*, static_cast<std::size_t>(Reason::count)> REASON_WORDS{"no device node",
                                                                                        "not a serial device",
                                                                                        "not a serial port",
                                                                                        "not made by the kernel",
                                                                                        "no UART behind it",
                                                                                        "too slow a clock",
                                                                                        "an inexact speed",
                                                                                        "the system console",
                                                                                        "held open by another program",
                                                                                        "locked by another program",
                                                                                        "not permitted"};

} // namespace

bool generic_8250(const PortFacts& facts)
{
    // serial8250: ISA and platform ports; serial: the PCI and PnP 8250 drivers;
    // of_serial: 8250-compatible ports from the device tree.
    constexpr std::array<std::string_view, 3> generic{"serial8250", "serial", "of_serial"};
    // Compared as string_view, so by content and as a whole: "serial" does not match a longer
    // driver name that begins with it. An empty driver name matches none, and assess then treats
    // the port as one whose speed it cannot work out.
    return std::find(generic.begin(), generic.end(), std::string_view(facts.driver.data())) != generic.end();
}

Caller current_caller(const Roots& roots)
{
    Caller caller;
    // The real user and group ids are used, the same ones access() checks in gather, so the names
    // and groups reported fit its answer.
    caller.uid = getuid();
    name_of(roots, "passwd", caller.uid, caller.name);
    // One slot is held back so that the primary group can be appended below, since getgroups need
    // not include it. If the call fails, the count becomes 0 and the primary group stands alone. A
    // group that appears twice does no harm, as the list is only searched.
    const int count = getgroups(static_cast<int>(caller.groups.size() - 1), caller.groups.data());
    caller.group_count = count > 0 ? static_cast<std::size_t>(count) : 0;
    caller.groups.at(caller.group_count++) = getgid();
    return caller;
}

// Collects what one port shows without opening the port itself. The node, the kernel's entry, the
// consoles and the lock file are read independently, so a missing one leaves its own facts at
// their defaults and the others are still gathered. The result holds no holders yet: find_holders
// has to run over the ports before assess, or a port in use gets no held_open reason.
PortFacts gather(const Roots& roots, const Caller& caller, int index)
{
    PortFacts facts;
    facts.index = index;

    const Path node = path_of("%s/ttyS%d", roots.dev, index);
    struct stat status {};
    // stat follows symbolic links, so for a link the type, numbers and owner are those of its
    // target.
    if (stat(node.data(), &status) == 0) {
        facts.node_exists = true;
        facts.mode = status.st_mode;
        facts.major = major(status.st_rdev);
        facts.minor = minor(status.st_rdev);
        name_of(roots, "passwd", status.st_uid, facts.owner);
        // Asks for both reading and writing, and asks the kernel rather than working it out from
        // the mode, so root's privileges and access lists count as well.
        facts.may_open = access(node.data(), R_OK | W_OK) == 0;
        // Only the first group_count entries are filled, so the search stops there and not at the
        // end of the array.
        const auto* end = caller.groups.begin() + caller.group_count;
        facts.in_group = std::find(caller.groups.begin(), end, status.st_gid) != end;
        // The group's name, and whether /etc/group lists the caller in it.
        std::snprintf(facts.group.data(), facts.group.size(), "%u", status.st_gid);
        // Field 3 of a group entry is its member list. Without a matching entry the group keeps
        // its number as its name, and group_lists_you keeps its default.
        each_entry(roots, "group", status.st_gid, [&](std::string_view entry) {
            copy(facts.group, field_of(entry, 0));
            facts.group_lists_you = lists(field_of(entry, 3), caller.name.data());
            return true;
        });
    }

    const Path tty = path_of("%s/class/tty/ttyS%d", roots.sys, index);
    facts.in_kernel = access(tty.data(), F_OK) == 0;
    if (facts.in_kernel) {
        unsigned long number = 0;
        if (read_number(path_of("%s/type", tty.data()).data(), number)) {
            facts.type = static_cast<int>(number);
        }
        read_number(path_of("%s/uartclk", tty.data()).data(), facts.uartclk);
        // Since Linux 6.5 the device is the serial core's port, whose driver
        // is "port", under a "ctrl" device; the UART's driver is above them.
        for (const char* device : {"device", "device/..", "device/../.."}) {
            Path driver{};
            // readlink does not terminate its result; the zeroed buffer and the size one short of
            // it do. The kernel follows the "device" link before it applies "..", so each step
            // climbs from the real device, not from the tty directory.
            const ssize_t size =
                readlink(path_of("%s/%s/driver", tty.data(), device).data(), driver.data(), driver.size() - 1);
            if (size <= 0) {
                break;
            }
            const std::string_view link(driver.data(), static_cast<std::size_t>(size));
            // Keeps the part after the last slash: "../../bus/platform/drivers/serial8250" becomes
            // "serial8250". Without a slash rfind gives npos, which plus 1 wraps to 0, and the
            // whole text is kept.
            copy(facts.driver, link.substr(link.rfind('/') + 1));
            // The climb ends at the first name that is neither of the serial core's own. On an
            // older kernel that is the first step; on a newer one the names may run "port",
            // "ctrl", "serial8250", and the third is kept.
            if (std::string_view(facts.driver.data()) != "port" && std::string_view(facts.driver.data()) != "ctrl") {
                break;
            }
        }
        std::array<char, 8> console{};
        facts.console = read_line(path_of("%s/console", tty.data()).data(), console) && console[0] == 'Y';
    }
    // /proc/consoles names every console, the kernel's own attribute only its
    // own view of this port.
    std::FILE* consoles = std::fopen(path_of("%s/consoles", roots.proc).data(), "re");
    if (consoles != nullptr) {
        // The trailing space is part of the match: without it, looking for ttyS1 would also accept
        // a line for ttyS10.
        const Path name = path_of("ttyS%d ", index);
        std::array<char, 256> line{};
        while (std::fgets(line.data(), static_cast<int>(line.size()), consoles) != nullptr) {
            // Joined with "or", so a console seen in the kernel's attribute above is not undone by
            // a line about some other console.
            facts.console = facts.console || std::strncmp(line.data(), name.data(), std::strlen(name.data())) == 0;
        }
        std::fclose(consoles);
    }

    std::array<char, 32> lock{};
    if (read_line(path_of("%s/lock/LCK..ttyS%d", roots.run, index).data(), lock)) {
        // strtol skips the blanks that pad the number in such lock files. A file without a number
        // gives 0, and since assess and print_port both test for a nonzero pid first, it is
        // reported neither as a lock nor as stale.
        facts.lock_pid = static_cast<int>(std::strtol(lock.data(), nullptr, 10));
        facts.lock_stale =
            facts.lock_pid <= 0 || access(path_of("%s/%d", roots.proc, facts.lock_pid).data(), F_OK) != 0;
    }
    return facts;
}

int find_holders(const Roots& roots, std::array<PortFacts, CHECK_PORT_COUNT>& ports)
{
    int hidden = 0;
    DIR* processes = opendir(roots.proc);
    if (processes == nullptr) {
        return 0;
    }
    // This process is left out, so its own descriptors do not make it a holder.
    const int self = getpid();
    while (const dirent* process = readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        // Keeps only entries whose whole name is a positive number, which drops "self", "sys" and
        // the other files beside the process directories.
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        const Path fd_path = path_of("%s/%ld/fd", roots.proc, pid);
        DIR* descriptors = opendir(fd_path.data());
        if (descriptors == nullptr) {
            hidden += 1; // another user's process, or one that just ended
            continue;
        }
        while (const dirent* descriptor = readdir(descriptors)) {
            Path target{};
            const Path link = path_of("%s/%s", fd_path.data(), descriptor->d_name);
            // The entries "." and ".." are no links, so readlink fails on them and they are
            // skipped here; a descriptor closed in the meantime goes the same way.
            if (readlink(link.data(), target.data(), target.size() - 1) <= 0) {
                continue;
            }
            for (PortFacts& port : ports) {
                // The name is spelled with /dev and not with roots.dev, because it is compared
                // with the path the kernel reports for the open file.
                const Path name = path_of("/dev/ttyS%d", port.index);
                // Looking at the last holder is enough to avoid duplicates, because all
                // descriptors of one process are read before the next process starts. If pid 812
                // has the port open as descriptors 3 and 4, the second finds 812 last in the list
                // and adds nothing.
                const bool already = port.holder_count > 0 && port.holders.at(port.holder_count - 1).pid == pid;
                // Once the list is full, further processes are left out, so holder_count does not
                // pass the size of holders and print_reason can index up to it.
                if (std::strcmp(target.data(), name.data()) == 0 && !already &&
                    port.holder_count < port.holders.size()) {
                    Holder& holder = port.holders.at(port.holder_count++);
                    holder.pid = static_cast<int>(pid);
                    // Written first as a fallback: if the process ends before its comm file is
                    // opened, read_line leaves this text in place.
                    std::snprintf(holder.command.data(), holder.command.size(), "pid %ld", pid);
                    read_line(path_of("%s/%ld/comm", roots.proc, pid).data(), holder.command);
                }
            }
        }
        closedir(descriptors);
    }
    closedir(processes);
    return hidden;
}

// Turns facts into reasons and a verdict without looking at the system again. The node and the
// kernel's entry are judged in separate chains, so one port can carry a reason from each, such as
// no node and no UART; console, holders and lock are added on top.
Assessment assess(const PortFacts& facts)
{
    Assessment assessment;
    auto against = [&](Reason reason) { assessment.reasons[static_cast<std::size_t>(reason)] = true; };

    // Each test has a meaning only when the ones before it passed: a regular file has no useful
    // device number, and permission matters only on a serial node. So this chain adds one reason
    // at most.
    if (!facts.node_exists) {
        against(Reason::no_node);
    } else if (!S_ISCHR(facts.mode)) {
        against(Reason::not_a_device);
    } else if (facts.major != SERIAL_MAJOR) {
        against(Reason::not_serial);
    } else if (!facts.may_open) {
        against(Reason::denied);
    }
    if (!facts.in_kernel) {
        against(Reason::not_in_kernel);
    } else if (facts.type == 0) {
        against(Reason::no_uart);
    } else if (generic_8250(facts)) {
        // A speed of 0 means the driver cannot be brought to the wanted rate at all, and is tested
        // first because error_percent would turn it into -100 and report it as merely inexact. The
        // deviation is taken without its sign, so too fast counts like too slow.
        const unsigned long speed = speed_for_2000000(facts.uartclk);
        if (speed == 0) {
            against(Reason::too_slow);
        } else if (std::fabs(error_percent(speed)) > TOLERANCE_PERCENT) {
            against(Reason::inexact_speed);
        }
    } else {
        assessment.verdict = Verdict::might; // another driver chooses its own divisor or clock
    }
    if (facts.console) {
        against(Reason::console);
    }
    if (facts.holder_count > 0) {
        against(Reason::held_open);
    }
    if (facts.lock_pid != 0 && !facts.lock_stale) {
        against(Reason::locked);
    }
    // Comes last because a single reason outweighs the "might" set above for another driver: such
    // a port that is also a console ends as cannot.
    if (std::find(assessment.reasons.begin(), assessment.reasons.end(), true) != assessment.reasons.end()) {
        assessment.verdict = Verdict::cannot;
    }
    return assessment;
}

void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    // Indexed by the verdict's value, so the order must stay that of the Verdict enumerators.
    constexpr std::array<const char*, 3> verdicts{"the adapter can be found here", "the adapter may be found here",
                                                  "the adapter cannot be found here"};
    std::fprintf(out, "/dev/ttyS%d: %s\n", facts.index, verdicts.at(static_cast<std::size_t>(assessment.verdict)));
    // Prints every reason that was set, in enumerator order, so the text has the same order
    // whatever assess tested first.
    for (std::size_t reason = 0; reason < assessment.reasons.size(); ++reason) {
        if (assessment.reasons.at(reason)) {
            std::fprintf(out, "    - ");
            print_reason(out, facts, static_cast<Reason>(reason));
            std::fprintf(out, "\n");
        }
    }
    if (facts.node_exists) {
        std::fprintf(out, "    node: %s", mode_string(facts.mode).data());
        // The device number is shown only for a character device; for a regular file or a
        // directory it would say nothing.
        if (S_ISCHR(facts.mode)) {
            std::fprintf(out, " %u:%u", facts.major, facts.minor);
        }
        std::fprintf(out, " %s:%s, %s\n", facts.owner.data(), facts.group.data(),
                     facts.may_open ? "you may open it read-write" : "you may not open it read-write");
    }
    // Type 0 gets no UART line, as there is no chip to describe and the no_uart reason has already
    // said so.
    if (facts.in_kernel && facts.type != 0) {
        std::fprintf(out, "    UART: ");
        print_kind(out, facts);
        std::fprintf(out, ", clock %lu Hz", facts.uartclk);
        if (generic_8250(facts)) {
            std::fprintf(out, " (at most %lu baud)", facts.uartclk / 16);
        }
        std::fprintf(out, ", driver %s", facts.driver[0] != '\0' ? facts.driver.data() : "unknown");
        if (!generic_8250(facts)) {
            std::fprintf(out, ": it chooses its own divisor or clock, so the speed it sets for %lu is not known here\n",
                         WANTED_BAUD);
        } else if (const unsigned long speed = speed_for_2000000(facts.uartclk); speed != 0) {
            std::fprintf(out, ": asked for %lu it runs at %lu", WANTED_BAUD, speed);
            // Compared as whole numbers, so "(exact)" is kept for a true match; a tiny deviation
            // still prints as a percentage, even if it rounds to +0.0.
            if (speed == WANTED_BAUD) {
                std::fprintf(out, " (exact)\n");
            } else {
                std::fprintf(out, " (%+.1f %%)\n", error_percent(speed));
            }
        } else {
            std::fprintf(out, ": the driver keeps the line's old speed when asked for %lu\n", WANTED_BAUD);
        }
    }
    // A stale lock is printed as a remark and not as a reason, matching assess, where it does not
    // count against the port.
    if (facts.lock_pid != 0 && facts.lock_stale) {
        std::fprintf(out, "    a stale lock file LCK..ttyS%d names pid %d, which is gone\n", facts.index,
                     facts.lock_pid);
    }
}

int print_summary(std::FILE* out, const std::array<PortFacts, CHECK_PORT_COUNT>& ports,
                  const std::array<Assessment, CHECK_PORT_COUNT>& assessments, int hidden_processes)
{
    if (hidden_processes > 0) {
        std::fprintf(out,
                     "note: the open files of %d processes of other users could not be read; run as root to "
                     "see every program that holds a port open\n",
                     hidden_processes);
    }
    int usable = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (assessments.at(i).verdict != Verdict::cannot) {
            // usable also tells whether this is the first port printed: the first brings the
            // sentence's opening, later ones a comma. Ports 0 and 4, the second with another
            // driver, give "/dev/ttyS0, /dev/ttyS4 (perhaps)".
            std::fprintf(out, "%s/dev/ttyS%d%s", usable == 0 ? "summary: the adapter can be found on " : ", ",
                         ports.at(i).index, assessments.at(i).verdict == Verdict::might ? " (perhaps)" : "");
            ++usable;
        }
    }
    // The line has been left open by the loop and is ended here. A port that is only perhaps
    // usable is enough for 0; 1 means every port was ruled out.
    if (usable > 0) {
        std::fprintf(out, "\n");
        return 0;
    }
    std::array<int, static_cast<std::size_t>(Reason::count)> counts{};
    for (const Assessment& assessment : assessments) {
        for (std::size_t reason = 0; reason < counts.size(); ++reason) {
            // A port with several reasons counts once under each, so the counts together can
            // exceed the number of ports.
            counts.at(reason) += assessment.reasons.at(reason) ? 1 : 0;
        }
    }
    // max_element returns the first of equal maxima, so when two reasons tie at five ports each,
    // the one earlier in the enum is named. The same index then picks the phrase, which is why
    // REASON_WORDS must keep the order of Reason.
    const auto commonest = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::fprintf(out, "summary: the adapter cannot be found on any port; the commonest reason: %s (%d of %d ports)\n",
                 REASON_WORDS.at(commonest), counts.at(commonest), CHECK_PORT_COUNT);
    return 1;
}
