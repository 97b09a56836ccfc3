// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <array>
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

void print_tty_mismatch(std::FILE* out, const PortFacts& facts)
{
    std::fputs("/dev/", out);
    print_text(out, facts.name);
    std::fputs(" is another device's node: it opens ", out);
    print_text(out, facts.tty);
    std::fprintf(out, " (%u:%u), and find-can-port would scan that here", facts.major, facts.minor);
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

int first_port(PortSet ports)
{
    for (int port = 0; port < PORT_COUNT; ++port) {
        if ((ports & (1U << static_cast<unsigned>(port))) != 0) {
            return port;
        }
    }
    return 0;
}

void print_getty_units(std::FILE* out, PortSet ports)
{
    for (int port = 0; port < PORT_COUNT; ++port) {
        if ((ports & (1U << static_cast<unsigned>(port))) != 0) {
            std::fprintf(out, " serial-getty@ttyS%d.service", port);
        }
    }
}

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
    std::fprintf(out, ", which find-can-port never scans: it scans only /dev/ttyS0 to /dev/ttyS%d", PORT_COUNT - 1);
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
    switch (reason) {
    case Reason::no_node:
        if (facts.in_kernel) {
            std::fprintf(out, "no device node: the kernel has %s, but /dev/%s is missing", facts.tty.c_str(),
                         facts.name.c_str());
        } else {
            std::fprintf(out, "no such port: neither /dev/%s nor the kernel's %s exists", facts.name.c_str(),
                         facts.name.c_str());
        }
        break;
    case Reason::not_a_device:
        std::fprintf(out, "not a serial port: /dev/%s is %s", facts.name.c_str(), file_type(facts.mode));
        break;
    case Reason::not_serial:
        std::fprintf(out, "not a serial port: /dev/%s is character device %u:%u", facts.name.c_str(), facts.major,
                     facts.minor);
        if (!facts.tty.empty()) {
            std::fputs(" (", out);
            print_text(out, facts.tty);
            std::fputs(")", out);
        }
        break;
    case Reason::other_port: print_tty_mismatch(out, facts); break;
    case Reason::not_in_kernel:
        std::fputs("no such port in the kernel: the node is there, but the kernel has no ", out);
        print_text(out, facts.tty);
        break;
    case Reason::no_uart:
        std::fputs("no UART behind the node: it opens, but every call on it then fails with EIO", out);
        break;
    case Reason::type_unreadable:
        std::fprintf(out, "whether a UART is behind the node is not known: its type is unreadable (%s)",
                     trouble_text(facts.type.trouble));
        break;
    case Reason::clock_unreadable:
        std::fprintf(out, "the speed it would run at is not known: uartclk unreadable (%s)",
                     trouble_text(facts.uartclk.trouble));
        break;
    case Reason::too_slow:
        std::fprintf(out, "too slow for the adapter: this UART runs at most %u baud, not %u", assessment.max_baud,
                     LINE_BAUD);
        break;
    case Reason::inexact_speed:
        std::fprintf(out, "the wrong speed for the adapter: asked for %u, this UART would run at %u (%+.1f %%)",
                     LINE_BAUD, assessment.speed, assessment.error_percent);
        break;
    case Reason::driver_unknown:
        std::fprintf(out, "the speed it would run at is not known: its driver cannot be told (its link %s)",
                     trouble_text(facts.driver_trouble));
        break;
    case Reason::own_divisor:
        std::fputs("the speed it would run at is not known here: its driver ", out);
        print_text(out, facts.driver);
        std::fputs(" sets its own divisor or clock", out);
        break;
    case Reason::console:
        std::fputs("the system console: the kernel writes its messages here, and find-can-port would write its "
                   "queries to it",
                   out);
        break;
    case Reason::held_open:
        std::fputs("in use by another program: ", out);
        print_holders(out, facts);
        break;
    case Reason::locked:
        std::fprintf(out, "locked by another program: pid %d (lock file LCK..%s)", facts.lock_pid, facts.name.c_str());
        if (facts.lock_owner == PortFacts::LockOwner::unknown) {
            std::fputs("; whether it still runs cannot be seen: /proc hides other users' processes", out);
        }
        break;
    case Reason::denied: print_denied(out, facts); break;
    case Reason::count: break;
    }
}

void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    constexpr std::array<const char*, 3> verdicts{"the adapter can be found here", "the adapter may be found here",
                                                  "the adapter cannot be found here"};
    std::fprintf(out, "/dev/%s: %s\n", facts.name.c_str(), verdicts.at(static_cast<std::size_t>(assessment.verdict)));
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            std::fputs("    - ", out);
            print_reason(out, facts, assessment, row.reason);
            std::fputs("\n", out);
        }
    }
    if (!facts.node_exists) {
        return; // one line says it all
    }
    print_node(out, facts);
    const bool a_tty = !assessment.has(Reason::not_a_device) && !assessment.has(Reason::not_serial);
    const bool serial_core = facts.type.known() || facts.uartclk.known();
    if (facts.in_kernel && a_tty && !assessment.has(Reason::no_uart)) {
        if (serial_core || rule_for(facts.driver.view()) == SpeedRule::divisor_8250) {
            print_uart(out, facts, assessment);
        } else {
            std::fputs("    driver ", out);
            print_text(out, facts.driver);
            if (facts.usb.present) {
                print_usb(out, facts.usb);
            }
            std::fputs("\n", out);
        }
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
    for (std::size_t i = 0; i < facts.by_id_count; ++i) {
        std::fputs("    also ", out);
        print_text(out, facts.by_id.at(i));
        std::fputs("\n", out);
    }
    for (std::size_t i = 0; i < facts.by_path_count; ++i) {
        std::fputs("    also ", out);
        print_text(out, facts.by_path.at(i));
        std::fputs("\n", out);
    }
    if (facts.holder_count > 0) {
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
        std::fputs("running find-can-port here writes its queries to the system console on ", out);
        print_ports(out, safety.on(Hazard::console));
        std::fprintf(out,
                     ": either leave this machine's console alone and put the adapter elsewhere, or move the "
                     "console off /dev/ttyS0 to /dev/ttyS%d, in this order: add the new console (console=tty0, or "
                     "a serial port past ttyS%d) to the kernel's command line, reboot, log in there, and only then "
                     "mask the old line's getty (sudo systemctl mask --now serial-getty@ttyS%d.service: with --now it "
                     "ends every session on that line, yours too if you are logged in there)",
                     PORT_COUNT - 1, PORT_COUNT - 1, first_port(safety.on(Hazard::console)));
        break;
    case Step::getty: {
        const PortSet gettys = safety.on(Hazard::getty) | safety.on(Hazard::login) | safety.on(Hazard::getty_enabled);
        std::fputs("a login prompt (getty) runs or is enabled on ", out);
        print_ports(out, gettys);
        std::fputs(" and would read the adapter's replies: from a session on another line (--now ends every "
                   "session on these, yours too), sudo systemctl mask --now",
                   out);
        print_getty_units(out, gettys);
        break;
    }
    case Step::permission: {
        const PortFacts& port = devices.port(static_cast<std::size_t>(advice.denied_port));
        if (advice.log_in_again) {
            std::fputs("log in again: you are in group ", out);
            print_text(out, port.group);
            std::fputs(", which may open the ports, but this session is not yet", out);
        } else {
            std::fputs("join the group that may open the ports: sudo adduser ", out);
            print_text(out, caller.name);
            std::fputs(" ", out);
            print_text(out, port.group);
            std::fputs(", then log in again", out);
        }
        break;
    }
    case Step::clock:
        std::fputs("the UARTs of ", out);
        print_ports(out, advice.slow_ports);
        std::fprintf(out, " cannot make %u baud (the best is %u): put the adapter on a port whose UART can", LINE_BAUD,
                     advice.fastest_slow);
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
        std::fputs("): it sees only the ports it was given, such as with docker run --device", out);
        break;
    case Step::wsl:
        std::fputs("this is WSL: its /dev/ttyS0 to /dev/ttyS3 are not real UARTs, and the adapter is never "
                   "found on them",
                   out);
        break;
    case Step::count: break;
    }
}

void print_summary(std::FILE* out, std::span<const Assessment> assessments, const Surroundings& surroundings)
{
    if (surroundings.hidepid) {
        std::fputs("note: /proc is mounted with hidepid, so other users' processes are not seen: a program of "
                   "theirs that holds a port open is not named; run as root to see them\n",
                   out);
    } else if (surroundings.hidden_processes > 0) {
        std::fprintf(out,
                     "note: the open files of %d processes of other users could not be read; run as root to "
                     "see every program that holds a port open\n",
                     surroundings.hidden_processes);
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
        return;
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
}

void print_advice(std::FILE* out, const Report& report)
{
    int number = 0;
    for (std::size_t step = 0; step < STEP_COUNT; ++step) {
        if (report.judgement.advice.steps.at(step)) {
            std::fputs(number == 0 ? "next steps, most important first:\n" : "", out);
            std::fprintf(out, "  %d. ", ++number);
            print_step(out, static_cast<Step>(step), report);
            std::fputs("\n", out);
        }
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
}

void print_scan_safety(std::FILE* out, const Report& report)
{
    if (report.judgement.safety.safe()) {
        std::fprintf(out, "scan: safe here: no console and no login prompt on /dev/ttyS0 to /dev/ttyS%d\n",
                     PORT_COUNT - 1);
        return;
    }
    std::fputs("scan: not safe here, so find-can-port-path will not scan (--force makes it):\n", out);
    print_hazards(out, report, "    - ");
}

void print_report(std::FILE* out, const Report& report)
{
    print_scan_safety(out, report);
    for (std::size_t i = 0; i < PORT_COUNT; ++i) {
        print_port(out, report.devices.port(i), report.judgement.ports.at(i));
    }
    for (const PortFacts& other : report.devices.others()) {
        print_other(out, other);
    }
    if (report.devices.more_others() > 0) {
        std::fprintf(out, "and %zu more serial devices\n", report.devices.more_others());
    }
    print_summary(out, report.judgement.ports, report.surroundings);
    print_advice(out, report);
}
