// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <array>

#include <sys/stat.h>

namespace {

void print_text(std::FILE* out, const Text& text)
{
    print_escaped(out, text.view());
    if (text.cut) {
        std::fputs("...", out);
    }
}

// The kernel's names for the 8250 family's UART types (serial_core.h).
constexpr std::array<const char*, 15> UART_TYPES{"unknown", "8250",  "16450",   "16550", "16550A",
                                                 "Cirrus",  "16650", "16650V2", "16750", "Startech",
                                                 "16C950",  "16654", "16850",   "RSA",   "NS16550A"};

void print_kind(std::FILE* out, const PortFacts& facts)
{
    if (!facts.type.known()) {
        std::fprintf(out, "UART type unreadable (%s)", trouble_text(facts.type.trouble));
    } else if (facts.type.value > 0 && static_cast<std::size_t>(facts.type.value) < UART_TYPES.size()) {
        std::fputs(UART_TYPES.at(static_cast<std::size_t>(facts.type.value)), out);
    } else {
        std::fprintf(out, "UART type %lld", static_cast<long long>(facts.type.value));
    }
}

const char* file_type(mode_t mode)
{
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
    text[0] = S_ISCHR(mode) ? 'c' : S_ISDIR(mode) ? 'd' : S_ISFIFO(mode) ? 'p' : S_ISBLK(mode) ? 'b' : '-';
    constexpr std::string_view letters = "rwxrwxrwx";
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
        text.at(bit + 1) = (mode & (0400U >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

void print_denied(std::FILE* out, const PortFacts& facts)
{
    if (!facts.groups_known) {
        std::fputs("you may not open it read-write, and your session's groups could not be read", out);
    } else if (facts.in_group) {
        std::fputs("you may not open it read-write, even in group ", out);
        print_text(out, facts.group);
        std::fprintf(out, " (%s)", mode_string(facts.mode).data());
    } else if (facts.group_lists_you) {
        std::fputs("you are in group ", out);
        print_text(out, facts.group);
        std::fputs(", but not yet in this session: log in again", out);
    } else if ((facts.mode & 060U) == 060U) {
        std::fputs("you are not in group ", out);
        print_text(out, facts.group);
    } else {
        std::fprintf(out, "you may not open it read-write (%s ", mode_string(facts.mode).data());
        print_text(out, facts.owner);
        std::fputs(":", out);
        print_text(out, facts.group);
        std::fputs(")", out);
    }
}

void print_holders(std::FILE* out, const PortFacts& facts)
{
    std::fputs("held open by ", out);
    for (std::size_t i = 0; i < facts.holder_count; ++i) {
        const Holder& holder = facts.holders.at(i);
        std::fputs(i == 0 ? "" : ", ", out);
        if (holder.command.empty()) {
            std::fputs("a process", out);
        } else {
            print_text(out, holder.command);
        }
        std::fprintf(out, " (pid %d)", holder.pid);
    }
    if (facts.more_holders > 0) {
        std::fprintf(out, " and %zu more", facts.more_holders);
    }
}

// A reason in a short phrase that names its figure.
void print_reason(std::FILE* out, const PortFacts& facts, const Assessment& assessment, Reason reason)
{
    switch (reason) {
    case Reason::no_node: std::fputs("no device node", out); break;
    case Reason::not_a_device: std::fprintf(out, "not a serial device: %s", file_type(facts.mode)); break;
    case Reason::not_serial:
        std::fprintf(out, "not a serial port: character device %u:%u, not %u:%u", facts.major, facts.minor,
                     SERIAL_MAJOR, SERIAL_MINOR_BASE + static_cast<unsigned>(facts.index));
        break;
    case Reason::other_port:
        std::fprintf(out, "this node is ttyS%d (%u:%u), not ttyS%d: find-can-port would reach ttyS%d here",
                     facts.device_port, facts.major, facts.minor, facts.index, facts.device_port);
        break;
    case Reason::not_in_kernel:
        std::fprintf(out, "the kernel has no ttyS%d: its serial driver made fewer ports", facts.device_port);
        break;
    case Reason::no_uart:
        std::fputs("no UART behind the node (type 0): it opens, and every call on it then fails with EIO", out);
        break;
    case Reason::type_unreadable:
        std::fprintf(out, "UART type unreadable (%s): whether a UART is behind the node is not known",
                     trouble_text(facts.type.trouble));
        break;
    case Reason::clock_unreadable:
        std::fprintf(out, "uartclk unreadable (%s): the speed it would run at is not known",
                     trouble_text(facts.uartclk.trouble));
        break;
    case Reason::too_slow:
        print_kind(out, facts);
        std::fprintf(out, " at %u Hz: at most %u baud, cannot run at %u", assessment.clock, assessment.max_baud,
                     WANTED_BAUD);
        break;
    case Reason::inexact_speed:
        print_kind(out, facts);
        std::fprintf(out, " at %u Hz: asked for %u it would run at %u (%+.1f %%)", assessment.clock, WANTED_BAUD,
                     assessment.speed, assessment.error_percent);
        break;
    case Reason::driver_unknown:
        std::fprintf(out, "its driver is unknown (its link %s): the speed it sets for %u is not known here",
                     trouble_text(facts.driver_trouble), WANTED_BAUD);
        break;
    case Reason::own_divisor:
        std::fputs("its driver ", out);
        print_text(out, facts.driver);
        std::fprintf(out, " chooses its own divisor or clock: the speed it sets for %u is not known here", WANTED_BAUD);
        break;
    case Reason::console: std::fputs("the system console", out); break;
    case Reason::held_open: print_holders(out, facts); break;
    case Reason::locked:
        std::fprintf(out, "locked by pid %d (lock file LCK..ttyS%d)", facts.lock_pid, facts.index);
        if (facts.lock_owner == PortFacts::LockOwner::unknown) {
            std::fputs("; whether it still runs cannot be seen: /proc hides other users' processes", out);
        }
        break;
    case Reason::denied: print_denied(out, facts); break;
    case Reason::count: break;
    }
}

void print_node(std::FILE* out, const PortFacts& facts)
{
    std::fprintf(out, "    node: %s", mode_string(facts.mode).data());
    if (S_ISCHR(facts.mode)) {
        std::fprintf(out, " %u:%u", facts.major, facts.minor);
    }
    std::fputs(" ", out);
    print_text(out, facts.owner);
    std::fputs(":", out);
    print_text(out, facts.group);
    std::fprintf(out, "%s, %s\n", facts.node_is_link ? " (through a symbolic link)" : "",
                 facts.may_open ? "you may open it read-write" : "you may not open it read-write");
}

void print_uart(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    std::fputs("    UART: ", out);
    print_kind(out, facts);
    if (facts.uartclk.known()) {
        std::fprintf(out, ", clock %lld Hz", static_cast<long long>(facts.uartclk.value));
    } else {
        std::fprintf(out, ", uartclk unreadable (%s)", trouble_text(facts.uartclk.trouble));
    }
    if (assessment.speed_known) {
        std::fprintf(out, " (at most %u baud)", assessment.max_baud);
    }
    std::fputs(", driver ", out);
    if (facts.driver_trouble == Trouble::none) {
        print_text(out, facts.driver);
    } else {
        std::fprintf(out, "unknown (%s)", trouble_text(facts.driver_trouble));
    }
    if (!assessment.speed_known) {
        std::fputs("\n", out);
    } else if (assessment.speed == WANTED_BAUD) {
        std::fprintf(out, ": asked for %u it runs at %u (exact)\n", WANTED_BAUD, assessment.speed);
    } else if (assessment.speed != 0) {
        std::fprintf(out, ": asked for %u it runs at %u (%+.1f %%)\n", WANTED_BAUD, assessment.speed,
                     assessment.error_percent);
    } else {
        std::fprintf(out, ": the driver keeps the line's old speed when asked for %u\n", WANTED_BAUD);
    }
}

void print_lock(std::FILE* out, const PortFacts& facts)
{
    if (!facts.lock_exists) {
        return;
    }
    if (facts.lock_trouble != Trouble::none) {
        std::fprintf(out, "    lock file LCK..ttyS%d: %s, so no pid in it\n", facts.index,
                     trouble_text(facts.lock_trouble));
    } else if (facts.lock_owner == PortFacts::LockOwner::gone) {
        std::fprintf(out, "    a stale lock file LCK..ttyS%d names pid %d, which is gone\n", facts.index,
                     facts.lock_pid);
    }
}

} // namespace

void print_escaped(std::FILE* out, std::string_view text)
{
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        if (code == '\\') {
            std::fputs("\\\\", out);
        } else if (code >= 0x20 && code < 0x7f) {
            std::fputc(code, out);
        } else {
            std::fprintf(out, "\\x%02x", code);
        }
    }
}

void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    constexpr std::array<const char*, 3> verdicts{"the adapter can be found here", "the adapter may be found here",
                                                  "the adapter cannot be found here"};
    std::fprintf(out, "/dev/ttyS%d: %s\n", facts.index, verdicts.at(static_cast<std::size_t>(assessment.verdict)));
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            std::fputs("    - ", out);
            print_reason(out, facts, assessment, row.reason);
            std::fputs("\n", out);
        }
    }
    if (facts.node_exists) {
        print_node(out, facts);
    }
    if (facts.in_kernel && !(facts.type.known() && facts.type.value == 0)) {
        print_uart(out, facts, assessment);
    }
    print_lock(out, facts);
}

int print_summary(std::FILE* out, std::span<const Assessment> assessments, int hidden_processes, bool hidepid)
{
    if (hidepid) {
        std::fputs("note: /proc is mounted with hidepid, so other users' processes are not seen: a program of "
                   "theirs that holds a port open is not named; run as root to see them\n",
                   out);
    } else if (hidden_processes > 0) {
        std::fprintf(out,
                     "note: the open files of %d processes of other users could not be read; run as root to "
                     "see every program that holds a port open\n",
                     hidden_processes);
    }
    int usable = 0;
    for (std::size_t i = 0; i < assessments.size(); ++i) {
        if (assessments[i].verdict != Verdict::cannot) {
            std::fprintf(out, "%s/dev/ttyS%zu%s", usable == 0 ? "summary: the adapter can be found on " : ", ", i,
                         assessments[i].verdict == Verdict::might ? " (perhaps)" : "");
            ++usable;
        }
    }
    if (usable > 0) {
        std::fputs("\n", out);
        return 0;
    }
    std::array<int, REASON_COUNT> counts{};
    for (const Assessment& assessment : assessments) {
        for (std::size_t reason = 0; reason < counts.size(); ++reason) {
            counts.at(reason) += assessment.reasons.at(reason) ? 1 : 0;
        }
    }
    const auto commonest = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::fprintf(out, "summary: the adapter cannot be found on any port; the commonest reason: %s (%d of %zu ports)\n",
                 REASONS.at(commonest).words, counts.at(commonest), assessments.size());
    return 1;
}
