// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>

#include <sys/stat.h>
#include <sys/sysmacros.h>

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
        std::fprintf(out, "UART type %" PRId64, facts.type.value);
    }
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

void print_denied(std::FILE* out, const PortFacts& facts, Denial denial)
{
    switch (denial) {
    case Denial::groups_unknown:
        std::fputs("you may not open it read-write, and your session's groups could not be read", out);
        break;
    case Denial::even_in_group:
        std::fputs("you may not open it read-write, even in group ", out);
        print_text(out, facts.group);
        std::fprintf(out, " (%s)", mode_string(facts.mode).data());
        break;
    case Denial::log_in_again:
        std::fputs("you are in group ", out);
        print_text(out, facts.group);
        std::fputs(", but not yet in this session: log in again", out);
        break;
    case Denial::not_in_group:
        std::fputs("you are not in group ", out);
        print_text(out, facts.group);
        break;
    case Denial::by_mode:
    case Denial::none:
        std::fprintf(out, "you may not open it read-write (%s ", mode_string(facts.mode).data());
        print_text(out, facts.owner);
        std::fputs(":", out);
        print_text(out, facts.group);
        std::fputs(")", out);
        break;
    }
}

void print_holders(std::FILE* out, const PortFacts& facts)
{
    for (std::size_t i = 0; i < facts.holders.size(); ++i) {
        const Holder& holder = facts.holders[i];
        std::fputs(i == 0 ? "" : ", ", out);
        if (holder.command.empty()) {
            std::fputs("a process", out);
        } else {
            print_text(out, holder.command);
        }
        std::fprintf(out, " (pid %d)", holder.pid);
    }
    if (facts.holders.more() > 0) {
        std::fprintf(out, " and %zu more", facts.holders.more());
    }
}

void print_tty_mismatch(std::FILE* out, const PortFacts& facts)
{
    std::fputs("/dev/", out);
    print_text(out, facts.name);
    std::fputs(" opens ", out);
    print_text(out, facts.tty);
    std::fprintf(out, " (%u:%u), and find-can-port would scan that here", major(facts.device), minor(facts.device));
}

void print_node(std::FILE* out, const PortFacts& facts)
{
    std::fprintf(out, "    node: %s", mode_string(facts.mode).data());
    if (S_ISCHR(facts.mode)) {
        std::fprintf(out, " %u:%u", major(facts.device), minor(facts.device));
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
        std::fprintf(out, ", clock %" PRId64 " Hz", facts.uartclk.value);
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
    } else if (assessment.speed == LINE_BAUD) {
        std::fprintf(out, ": asked for %u it runs at %u (exact)\n", LINE_BAUD, assessment.speed);
    } else if (assessment.speed != 0) {
        std::fprintf(out, ": asked for %u it runs at %u (%+.1f %%)\n", LINE_BAUD, assessment.speed,
                     assessment.error_percent);
    } else {
        std::fprintf(out, ": the driver keeps the line's old speed when asked for %u\n", LINE_BAUD);
    }
}

void print_lock(std::FILE* out, const PortFacts& facts)
{
    if (!facts.lock_exists) {
        return;
    }
    if (facts.lock_trouble != Trouble::none) {
        std::fprintf(out, "    lock file LCK..%s: %s, so no pid in it\n", facts.name.c_str(),
                     trouble_text(facts.lock_trouble));
    } else if (facts.lock_owner == PortFacts::LockOwner::gone) {
        std::fprintf(out, "    a stale lock file LCK..%s names pid %d, which is gone\n", facts.name.c_str(),
                     facts.lock_pid);
    }
}

void print_usb(std::FILE* out, const Usb& usb)
{
    std::fputs(", USB ", out);
    print_text(out, usb.vendor);
    std::fputs(":", out);
    print_text(out, usb.product);
    for (const Text* text : {&usb.manufacturer, &usb.product_name}) {
        if (!text->empty()) {
            std::fputs(", ", out);
            print_text(out, *text);
        }
    }
    if (!usb.serial.empty()) {
        std::fputs(", serial ", out);
        print_text(out, usb.serial);
    }
}

void print_ports(std::FILE* out, PortSet ports)
{
    int printed = 0;
    for (int port = 0; port < PORT_COUNT; ++port) {
        if ((ports & (1U << static_cast<unsigned>(port))) != 0) {
            std::fprintf(out, "%s/dev/ttyS%d", printed++ == 0 ? "" : ", ", port);
        }
    }
}

// "/dev/ttyS1 to /dev/ttyS3, /dev/ttyS5": runs of ports told by their ends.
void print_port_runs(std::FILE* out, PortSet ports)
{
    int printed = 0;
    for (int port = 0; port < PORT_COUNT; ++port) {
        const auto in = [&](int index) { return index >= 0 && index < PORT_COUNT && (ports & (1U << index)) != 0; };
        if (!in(port) || in(port - 1)) {
            continue;
        }
        int last = port;
        while (in(last + 1)) {
            ++last;
        }
        std::fprintf(out, "%s/dev/ttyS%d", printed++ == 0 ? "" : ", ", port);
        if (last > port) {
            std::fprintf(out, "%s/dev/ttyS%d", last == port + 1 ? ", " : " to ", last);
        }
    }
}

int first_port(PortSet ports)
{
    for (int port = 0; port < PORT_COUNT; ++port) {
        if ((ports & (1U << static_cast<unsigned>(port))) != 0) {
            return port;
        }
    }
    return 0;
}

// A step's lines after its first, under the first's text ("  1. ").
constexpr const char* STEP_INDENT = "     ";

void print_unscanned(std::FILE* out, const Devices& devices)
{
    std::fputs("the adapter may be on ", out);
    const std::span<const PortFacts> others = devices.others();
    for (std::size_t i = 0; i < others.size(); ++i) {
        const PortFacts& device = others[i];
        std::fputs(i == 0 ? "/dev/" : i + 1 == others.size() ? " or /dev/" : ", /dev/", out);
        print_text(out, device.name);
        if (device.usb.present) {
            std::fputs(" (USB ", out);
            print_text(out, device.usb.vendor);
            std::fputs(":", out);
            print_text(out, device.usb.product);
            std::fputs(")", out);
        }
    }
    std::fprintf(out,
                 ", which find-can-port never scans: it scans no port outside /dev/ttyS0 to /dev/ttyS%d, so put the "
                 "adapter on one of those",
                 PORT_COUNT - 1);
}

// What each step is about, for the answer at the top, which names the most
// important step and leaves its words to the list of next steps.
constexpr std::array<std::string_view, STEP_COUNT> STEP_TITLES{
    "a console on a scanned port",
    "a login prompt on a scanned port",
    "permission to open the ports",
    "UARTs too slow for the adapter",
    "a serial device outside /dev/ttyS0 to /dev/ttyS8",
    "ModemManager, which probes serial ports",
    "brltty, which claims USB serial chips",
    "gpsd, which may open serial ports",
    "a container, which sees only the ports it was given",
    "WSL, whose ports are no UARTs",
    "no serial port here",
};

// A report's lines fit a terminal of this many columns, where no word is longer.
constexpr std::size_t LINE_WIDTH = 100;

// One line of `text` from column `column` on, its words wrapped at
// LINE_WIDTH onto lines begun with `indent` spaces, and a newline.
void print_wrapped_line(std::FILE* out, std::string_view text, std::size_t column, std::size_t indent)
{
    const std::size_t start = column;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (column > start && column + 1 + word.size() > LINE_WIDTH) {
            std::fprintf(out, "\n%*s", static_cast<int>(indent), "");
            column = indent;
        } else if (column > start) {
            std::fputc(' ', out);
            ++column;
        }
        std::fwrite(word.data(), 1, word.size(), out);
        column += word.size();
    }
    std::fputc('\n', out);
}

// The same for every line of `text`: a newline in it begins a line of its
// own (a step's commands, one a line), whatever it was indented with.
void print_wrapped(std::FILE* out, std::string_view text, std::size_t column, std::size_t indent)
{
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        print_wrapped_line(out, text.substr(0, end), column, indent);
        text.remove_prefix(end + 1);
        text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
        std::fprintf(out, "%*s", static_cast<int>(indent), "");
        column = indent;
    }
    print_wrapped_line(out, text, column, indent);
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

void print_reason(std::FILE* out, const PortFacts& facts, const Assessment& assessment, Reason reason)
{
    std::fprintf(out, "%s: ", row_of(reason).words);
    switch (reason) {
    case Reason::no_port:
        std::fprintf(out, "neither /dev/%s nor the kernel's %s exists", facts.name.c_str(), facts.name.c_str());
        break;
    case Reason::no_node:
        std::fprintf(out, "the kernel has %s, but /dev/%s is missing", facts.tty.c_str(), facts.name.c_str());
        break;
    case Reason::not_a_device: {
        const std::string_view kind = row_of(kind_of(facts.mode)).words;
        std::fprintf(out, "/dev/%s is %.*s", facts.name.c_str(), static_cast<int>(kind.size()), kind.data());
        break;
    }
    case Reason::not_serial:
        std::fprintf(out, "/dev/%s is character device %u:%u", facts.name.c_str(), major(facts.device),
                     minor(facts.device));
        if (!facts.tty.empty()) {
            std::fputs(" (", out);
            print_text(out, facts.tty);
            std::fputs(")", out);
        }
        break;
    case Reason::pseudo_terminal:
        std::fprintf(out,
                     "/dev/%s is pseudo-terminal %u:%u: a program (socat, ser2net) may relay it to a serial line, "
                     "with the adapter on its other end",
                     facts.name.c_str(), major(facts.device), minor(facts.device));
        if (facts.relay.pid != 0) {
            std::fputs(" (relayed by ", out);
            print_text(out, facts.relay.command);
            std::fprintf(out, ", pid %d)", facts.relay.pid);
        }
        break;
    case Reason::other_port: print_tty_mismatch(out, facts); break;
    case Reason::not_in_kernel:
        std::fputs("the node is there, but the kernel has no ", out);
        print_text(out, facts.tty);
        break;
    case Reason::no_uart: std::fputs("it opens, but every call on it then fails with EIO", out); break;
    case Reason::type_unreadable:
        std::fprintf(out, "whether a UART is behind the node is not known (%s)", trouble_text(facts.type.trouble));
        break;
    case Reason::clock_unreadable:
        std::fprintf(out, "the speed it would run at is not known (uartclk %s)", trouble_text(facts.uartclk.trouble));
        break;
    case Reason::too_slow:
        std::fprintf(out, "this UART runs at most %u baud, not %u", assessment.max_baud, LINE_BAUD);
        break;
    case Reason::inexact_speed:
        std::fprintf(out, "asked for %u, this UART would run at %u (%+.1f %%)", LINE_BAUD, assessment.speed,
                     assessment.error_percent);
        break;
    case Reason::driver_unknown:
        std::fprintf(out, "the speed it would run at is not known (its link %s)", trouble_text(facts.driver_trouble));
        break;
    case Reason::own_divisor:
        print_text(out, facts.driver);
        std::fputs(" sets its own divisor or clock, so the speed it would run at is not known here", out);
        break;
    case Reason::console:
        std::fputs("the kernel writes its messages here, and find-can-port would write its queries to it", out);
        break;
    case Reason::held_open: print_holders(out, facts); break;
    case Reason::locked:
        std::fprintf(out, "pid %d (lock file LCK..%s)", facts.lock_pid, facts.name.c_str());
        if (facts.lock_owner == PortFacts::LockOwner::unknown) {
            std::fputs("; whether it still runs cannot be seen: /proc hides other users' processes", out);
        }
        break;
    case Reason::denied: print_denied(out, facts, assessment.denial); break;
    case Reason::count: break;
    }
}

void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    std::fprintf(out, "/dev/%s: %.*s\n", facts.name.c_str(),
                 static_cast<int>(VERDICTS.at(static_cast<std::size_t>(assessment.verdict)).words.size()),
                 VERDICTS.at(static_cast<std::size_t>(assessment.verdict)).words.data());
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            std::fputs("    - ", out);
            print_reason(out, facts, assessment, row.reason);
            std::fputs("\n", out);
        }
    }
    if (assessment.detail == Detail::none) {
        return;
    }
    print_node(out, facts);
    if (assessment.detail == Detail::uart) {
        print_uart(out, facts, assessment);
    } else if (assessment.detail == Detail::driver) {
        std::fputs("    driver ", out);
        print_text(out, facts.driver);
        if (facts.usb.present) {
            print_usb(out, facts.usb);
        }
        std::fputs("\n", out);
    }
    print_lock(out, facts);
}

void print_other(std::FILE* out, const PortFacts& facts)
{
    std::fputs("/dev/", out);
    print_text(out, facts.name);
    std::fprintf(
        out, ": not scanned: find-can-port scans only /dev/ttyS0 to /dev/ttyS%d, so an adapter here is never found\n",
        PORT_COUNT - 1);
    std::fputs("    driver ", out);
    if (facts.driver_trouble == Trouble::none) {
        print_text(out, facts.driver);
    } else {
        std::fprintf(out, "unknown (%s)", trouble_text(facts.driver_trouble));
    }
    if (facts.usb.present) {
        print_usb(out, facts.usb);
    }
    std::fprintf(out, ", device %u:%u%s\n", major(facts.device), minor(facts.device),
                 facts.console ? ", the system console" : "");
    if (facts.node_exists) {
        print_node(out, facts);
    } else {
        std::fputs("    no device node\n", out);
    }
    for (const Bounded<Text, 2>* names : {&facts.by_id, &facts.by_path}) {
        for (const Text& name : names->items()) {
            std::fputs("    also ", out);
            print_text(out, name);
            std::fputs("\n", out);
        }
        if (names->more() > 0) {
            std::fprintf(out, "    also %zu more names\n", names->more());
        }
    }
    if (facts.holders.size() > 0) {
        std::fputs("    in use by ", out);
        print_holders(out, facts);
        std::fputs("\n", out);
    }
}

void print_step(std::FILE* out, Step step, const Report& report)
{
    const Devices& devices = report.devices;
    const Advice& advice = report.judgement.advice;
    const ScanSafety& safety = report.judgement.safety;
    const Surroundings& surroundings = report.surroundings;
    const Caller& caller = report.caller;
    auto pid_of = [&](Program program) { return surroundings.running.at(static_cast<std::size_t>(program)); };
    switch (step) {
    case Step::console:
        // Each line within 100 columns, after "first step: " too.
        std::fputs("find-can-port would write its queries to the system console on ", out);
        print_ports(out, safety.on(Hazard::console));
        std::fprintf(out,
                     ":\n%sput the adapter on another port, or move the console to a port outside /dev/ttyS0 to"
                     "\n%s/dev/ttyS%d (or to tty0): on the kernel's command line (GRUB_CMDLINE_LINUX in"
                     "\n%s/etc/default/grub), replace console=ttyS%d (with its speed) by console=tty0,"
                     "\n%sthen sudo update-grub, and reboot",
                     STEP_INDENT, STEP_INDENT, PORT_COUNT - 1, STEP_INDENT, first_port(safety.on(Hazard::console)),
                     STEP_INDENT);
        break;
    case Step::getty: {
        const PortSet gettys = safety.on(Hazard::getty) | safety.on(Hazard::login) | safety.on(Hazard::getty_enabled);
        std::fputs("a login prompt (getty) runs or is enabled on ", out);
        print_ports(out, gettys);
        std::fputs("; it would read the replies:", out);
        if (advice.sessions != 0) {
            std::fprintf(out, "\n%sfirst log in on another line: --now also ends the session on ", STEP_INDENT);
            print_ports(out, advice.sessions);
        }
        for (int port = 0; port < PORT_COUNT; ++port) {
            const auto on = static_cast<PortSet>(1U << static_cast<unsigned>(port));
            if ((advice.getty_disable & on) != 0) {
                std::fprintf(out, "\n%ssudo systemctl disable --now serial-getty@ttyS%d.service", STEP_INDENT, port);
            } else if ((advice.getty_mask & on) != 0) {
                std::fprintf(
                    out,
                    "\n%ssudo systemctl mask --now serial-getty@ttyS%d.service"
                    "\n%s(mask: its enable link is outside /etc/systemd/system, where disable cannot remove it)",
                    STEP_INDENT, port, STEP_INDENT);
            } else if ((advice.getty_stop & on) != 0) {
                std::fprintf(out,
                             "\n%son /dev/ttyS%d no unit is enabled: sudo systemctl stop serial-getty@ttyS%d.service"
                             "\n%swhere systemd started it, else end it where it is started (/etc/inittab, say)",
                             STEP_INDENT, port, port, STEP_INDENT);
            }
        }
        break;
    }
    case Step::permission: {
        const PortFacts& port = devices.port(static_cast<std::size_t>(advice.denied_port));
        if (report.judgement.ports.at(static_cast<std::size_t>(advice.denied_port)).denial == Denial::log_in_again) {
            std::fputs("log in again: you are in group ", out);
            print_text(out, port.group);
            std::fputs(", which may open the ports, but this session is not yet", out);
        } else {
            std::fputs("join the group that may open the ports: sudo adduser ", out);
            // A caller passwd does not name is still the shell's $USER.
            if (caller.name.empty()) {
                std::fputs("\"$USER\"", out);
            } else {
                print_text(out, caller.name);
            }
            std::fputs(" ", out);
            print_text(out, port.group);
            std::fputs(", then log in again", out);
        }
        break;
    }
    case Step::clock:
        std::fputs("the UARTs of ", out);
        print_ports(out, advice.slow_ports);
        std::fprintf(out,
                     " cannot make %u baud (the best is %u). A PC's own COM ports cannot carry the adapter: put it "
                     "on a port whose UART can. A card whose UART is clocked faster than the kernel assumes is made "
                     "known to it by its documented clock divided by 16, set as the port's base baud; for a 32 MHz "
                     "clock: sudo setserial /dev/ttyS%d baud_base 2000000 (Debian package setserial), and for every "
                     "boot a udev rule as in the example 60-fast-uart.rules",
                     LINE_BAUD, advice.fastest_slow, first_port(advice.slow_ports));
        break;
    case Step::unscanned: print_unscanned(out, devices); break;
    case Step::modem_manager:
        std::fprintf(out,
                     "ModemManager runs (pid %d) and probes serial ports: keep it off the adapter's port "
                     "with the udev property ID_MM_DEVICE_IGNORE=1",
                     pid_of(Program::modem_manager));
        break;
    case Step::brltty:
        std::fputs("brltty is installed: its udev rules claim common USB serial chips; without a braille display, "
                   "sudo apt remove brltty",
                   out);
        break;
    case Step::gpsd:
        std::fprintf(out,
                     "gpsd runs (pid %d) and may open serial ports: keep it off the adapter's port "
                     "(DEVICES in /etc/default/gpsd)",
                     pid_of(Program::gpsd));
        break;
    case Step::container:
        std::fputs("this is a container (", out);
        print_text(out, surroundings.container);
        std::fputs("): it sees only the ports it was given; give it the adapter's port, such as with docker run "
                   "--device /dev/ttyS0",
                   out);
        break;
    case Step::wsl:
        std::fputs("this is WSL: its /dev/ttyS0 to /dev/ttyS3 are not real UARTs, and the adapter is never "
                   "found on them",
                   out);
        break;
    case Step::no_ports:
        if (!surroundings.container.empty()) {
            // The container's step, just before, says how to give it a port.
            std::fputs("no serial port exists here: this container has none of /dev/ttyS0 to /dev/ttyS8; where its "
                       "host has none either, load the 8250 driver there: sudo modprobe 8250",
                       out);
        } else {
            std::fputs("no serial port exists here: none of /dev/ttyS0 to /dev/ttyS8 has a node. Where the 8250 "
                       "driver is a module, load it: sudo modprobe 8250; where it is built in, a kernel command line "
                       "with 8250.nr_uarts=0 leaves it no port: take that off. Else this machine has no UART: put the "
                       "adapter on one that has",
                       out);
        }
        break;
    case Step::count: break;
    }
}

void print_notes(std::FILE* out, const Surroundings& surroundings)
{
    if (surroundings.others_hidden) {
        std::fputs("note: /proc is mounted with hidepid, so other users' processes are not seen: a program of "
                   "theirs that holds a port open is not named; run as root to see them\n",
                   out);
    } else if (surroundings.hidden_processes > 0) {
        std::fprintf(out,
                     "note: the open files of %d processes of other users could not be read; run as root to "
                     "see every program that holds a port open\n",
                     surroundings.hidden_processes);
    }
}

void print_time(std::FILE* out, std::int64_t seconds)
{
    const std::chrono::sys_seconds time{std::chrono::seconds{seconds}};
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    std::fprintf(out, "%04d-%02u-%02u %02d:%02d:%02d UTC", int{date.year()}, unsigned{date.month()},
                 unsigned{date.day()}, static_cast<int>(clock.hours().count()),
                 static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
}

void print_link(std::FILE* out, const LinkFacts& link)
{
    switch (link.presence) {
    case LinkPresence::none:
        std::fputs("link: none: find-can-port-link.service does not run (no /run/find-can-port-link/interface)\n", out);
        return;
    case LinkPresence::unreadable:
        std::fprintf(out, "link: /run/find-can-port-link/interface names no interface: %s\n",
                     trouble_text(link.trouble));
        return;
    case LinkPresence::gone:
        std::fputs("link: ", out);
        print_escaped(out, link.name.view());
        std::fputs(" is gone: the kernel has no such interface now\n", out);
        return;
    case LinkPresence::unanswered:
        std::fputs("link: ", out);
        print_escaped(out, link.name.view());
        std::fputs(": the kernel could not be asked about it (netlink)\n", out);
        return;
    case LinkPresence::present: break;
    }
    std::fputs("link: ", out);
    print_escaped(out, link.name.view());
    std::fprintf(out, " is %s", !link.up ? "down" : link.running ? "up" : "up, but carries nothing (no carrier)");
    if (link.state_known) {
        std::fprintf(out, "; CAN state %s", CAN_STATE_CODES.at(static_cast<std::size_t>(link.state)).data());
    }
    if (link.state_since.known()) {
        std::fputs(" since ", out);
        print_time(out, link.state_since.value);
    }
    if (link.bitrate_known) {
        std::fprintf(out, "; %" PRIu32 " bit/s", link.bitrate);
    }
    std::fputs("\n", out);
    if (link.stats_known) {
        const LinkStats& stats = link.stats;
        std::fprintf(out,
                     "  frames: %" PRIu64 " received, %" PRIu64 " sent; bytes: %" PRIu64 " received, %" PRIu64
                     " sent; errors: %" PRIu64 " receiving, %" PRIu64 " sending\n",
                     stats.rx_frames, stats.tx_frames, stats.rx_bytes, stats.tx_bytes, stats.rx_errors,
                     stats.tx_errors);
    }
    if (link.counters_known) {
        const CanCounters& counters = link.counters;
        std::fprintf(out,
                     "  CAN: %" PRIu32 " bus errors, %" PRIu32 " error-warning, %" PRIu32 " error-passive, %" PRIu32
                     " bus-off, %" PRIu32 " arbitration lost, %" PRIu32 " restarts\n",
                     counters.bus_error, counters.error_warning, counters.error_passive, counters.bus_off,
                     counters.arbitration_lost, counters.restarts);
    }
    if (link.recoveries.known()) {
        std::fprintf(out, "  brought back %" PRId64 " times by find-can-port-link.service\n", link.recoveries.value);
    }
    if (link.bus_offs.known()) {
        std::fprintf(out, "  bus-offs seen by find-can-port-link.service: %" PRId64, link.bus_offs.value);
        if (link.last_bus_off.known()) {
            std::fputs(", the last at ", out);
            print_time(out, link.last_bus_off.value);
        }
        std::fputs("\n", out);
    }
    if (link.berr_known) {
        std::fprintf(out, "  error counters now: %u sending, %u receiving\n", unsigned{link.tx_error_count},
                     unsigned{link.rx_error_count});
    }
    if (link.kind.view() != "can") {
        std::fputs("  no CAN state or counters: ", out);
        if (link.kind.empty()) {
            std::fputs("the kernel tells none for this interface (its slcan driver is older than Linux 6.0: "
                       "Debian 11 runs 5.10)\n",
                       out);
        } else {
            print_escaped(out, link.kind.view());
            std::fputs(" is not a CAN device's kind\n", out);
        }
    } else if (!link.state_known) {
        std::fputs("  no CAN state: the kernel gave the interface's kind but not its state\n", out);
    }
}

void print_summary(std::FILE* out, std::span<const Assessment> assessments)
{
    int usable = 0;
    for (std::size_t i = 0; i < assessments.size(); ++i) {
        if (assessments[i].verdict != Verdict::cannot) {
            std::fprintf(out, "%s/dev/ttyS%zu%s", usable == 0 ? "the adapter can be found on " : ", ", i,
                         assessments[i].verdict == Verdict::might ? " (perhaps)" : "");
            ++usable;
        }
    }
    if (usable > 0) {
        return;
    }
    std::array<int, REASON_COUNT> counts{};
    for (const Assessment& assessment : assessments) {
        for (std::size_t reason = 0; reason < counts.size(); ++reason) {
            counts.at(reason) += assessment.reasons.at(reason) ? 1 : 0;
        }
    }
    const auto commonest = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::fprintf(out, "the adapter cannot be found on any port; the commonest reason: %s (%d of %zu ports)",
                 REASONS.at(commonest).words, counts.at(commonest), assessments.size());
}

void print_advice(std::FILE* out, const Report& report)
{
    int number = 0;
    for (std::size_t step = 0; step < STEP_COUNT; ++step) {
        if (!report.judgement.advice.steps.at(step)) {
            continue;
        }
        std::array<char, 8192> buffer{};
        std::FILE* memory = fmemopen(buffer.data(), buffer.size() - 1, "w");
        if (memory == nullptr) {
            continue;
        }
        print_step(memory, static_cast<Step>(step), report);
        std::fclose(memory);
        std::fputs(number == 0 ? "next steps, most important first:\n" : "", out);
        const auto prefix = static_cast<std::size_t>(std::max(std::fprintf(out, "  %d. ", ++number), 0));
        print_wrapped(out, buffer.data(), prefix, prefix);
    }
}

void print_hazards(std::FILE* out, const Report& report, std::string_view indent)
{
    const ScanSafety& safety = report.judgement.safety;
    for (std::size_t port = 0; port < PORT_COUNT; ++port) {
        const PortFacts& facts = report.devices.port(port);
        const unsigned on = 1U << port;
        if ((safety.on(Hazard::console) & on) != 0) {
            std::fprintf(out,
                         "%.*s/dev/ttyS%zu is a console of the kernel: its messages go there, and the query "
                         "would too\n",
                         static_cast<int>(indent.size()), indent.data(), port);
        }
        if ((safety.on(Hazard::getty) & on) != 0) {
            std::fprintf(out, "%.*sa login prompt runs on /dev/ttyS%zu, and the query would be its input (held by ",
                         static_cast<int>(indent.size()), indent.data(), port);
            print_holders(out, facts);
            std::fputs(")\n", out);
        }
        if ((safety.on(Hazard::login) & on) != 0) {
            std::fprintf(out, "%.*sa login prompt or a session is on /dev/ttyS%zu (pid %d, as /run/utmp records it)\n",
                         static_cast<int>(indent.size()), indent.data(), port, facts.login_pid);
        }
        if ((safety.on(Hazard::getty_enabled) & on) != 0) {
            std::fprintf(out, "%.*sa login prompt is enabled on /dev/ttyS%zu (serial-getty@ttyS%zu.service)\n",
                         static_cast<int>(indent.size()), indent.data(), port, port);
        }
    }
    for (std::size_t what = 0; what < UNSEEN_COUNT; ++what) {
        if (safety.unseen.at(what)) {
            const std::string_view words = UNSEEN.at(what).words;
            std::fprintf(out, "%.*scannot tell whether a scan is safe: %.*s could not be read",
                         static_cast<int>(indent.size()), indent.data(), static_cast<int>(words.size()), words.data());
            if (static_cast<Unseen>(what) == Unseen::units) {
                std::fputs(": ", out);
                print_text(out, safety.units_path);
            } else if (static_cast<Unseen>(what) == Unseen::processes && report.surroundings.others_hidden) {
                std::fputs(": hidepid hides other users' processes, and /run/utmp could not be read either", out);
            }
            std::fputs("\n", out);
        }
    }
}

void print_scan_safety(std::FILE* out, const Report& report)
{
    const ScanSafety& safety = report.judgement.safety;
    if (safety.safe()) {
        std::fprintf(out, "scan: safe here: no console and no login prompt on /dev/ttyS0 to /dev/ttyS%d",
                     PORT_COUNT - 1);
        if (safety.unopened != 0) {
            std::fputs(" that find-can-port can open (the console on ", out);
            print_ports(out, safety.unopened);
            std::fputs(" has no device node)", out);
        }
        std::fputs("\n", out);
        return;
    }
    std::fputs(safety.any() != 0 ? "scan: not safe here, so find-can-port-path will not scan (--force makes it):\n"
                                 : "scan: cannot tell whether a scan is safe here, so find-can-port-path will not scan "
                                   "(--force makes it):\n",
               out);
    print_hazards(out, report, "    - ");
}

void print_boot(std::FILE* out, const Reading& found_port)
{
    if (found_port.known()) {
        std::fprintf(out, "boot: the scan at boot found the adapter on /dev/ttyS%" PRId64 " (/run/can-port)\n",
                     found_port.value);
    } else if (found_port.trouble == Trouble::missing) {
        std::fputs("boot: no scan at boot found the adapter (no /run/can-port)\n", out);
    } else {
        std::fprintf(out, "boot: no port from the scan at boot: /run/can-port is %s\n",
                     trouble_text(found_port.trouble));
    }
}

void print_report(std::FILE* out, const Report& report)
{
    const Judgement& judgement = report.judgement;
    print_scan_safety(out, report);
    print_boot(out, report.surroundings.found_port);
    std::fputs("summary: ", out);
    print_summary(out, judgement.ports);
    std::fputs("\n", out);
    const auto* const first = std::find(judgement.advice.steps.begin(), judgement.advice.steps.end(), true);
    if (first != judgement.advice.steps.end()) {
        const std::string_view title = STEP_TITLES.at(static_cast<std::size_t>(first - judgement.advice.steps.begin()));
        std::fprintf(out, "first step: %.*s (next step 1 below)\n", static_cast<int>(title.size()), title.data());
    }
    // Two or more ports of which nothing exists take one line, not an entry each.
    const bool fold = !report.every_port && (judgement.absent & (judgement.absent - 1U)) != 0;
    const PortSet folded = fold ? judgement.absent : 0;
    for (std::size_t i = 0; i < PORT_COUNT; ++i) {
        if ((folded & (1U << i)) == 0) {
            print_port(out, report.devices.port(i), judgement.ports.at(i));
        }
    }
    if (folded != 0) {
        print_port_runs(out, folded);
        const std::string_view cannot = VERDICTS.at(static_cast<std::size_t>(Verdict::cannot)).words;
        std::fprintf(out,
                     ": %.*s: no such ports: neither their nodes nor the kernel's ports exist (--all gives each its "
                     "entry)\n",
                     static_cast<int>(cannot.size()), cannot.data());
    }
    for (const PortFacts& other : report.devices.others()) {
        print_other(out, other);
    }
    if (report.devices.more_others() > 0) {
        std::fprintf(out, "and %zu more serial devices\n", report.devices.more_others());
    }
    if (report.link != nullptr) {
        print_link(out, *report.link);
    }
    print_notes(out, report.surroundings);
    print_advice(out, report);
}
