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

// Writes by length and not as a format string, so a '%' in a driver's, owner's or USB device's
// text comes out as it is.
void print(std::FILE* out, const Sentence& line) { std::fwrite(line.view().data(), 1, line.view().size(), out); }

// The kernel's names for the 8250 family's UART types (serial_core.h).
constexpr std::array<const char*, 15> UART_TYPES{"unknown", "8250",  "16450",   "16550", "16550A",
                                                 "Cirrus",  "16650", "16650V2", "16750", "Startech",
                                                 "16C950",  "16654", "16850",   "RSA",   "NS16550A"};

// Appends the UART's type to `line`: the reason when it could not be read, the kernel's name for
// types 1 to 14, else the bare number. Type 4 gives "16550A"; 0, 15 and a negative number give
// "UART type 0", "UART type 15" and so on.
void add_kind(Sentence& line, const PortFacts& facts)
{
    if (!facts.type.known()) {
        line.format("UART type unreadable (%s)", trouble_text(facts.type.trouble));
    } else if (facts.type.value > 0 && static_cast<std::size_t>(facts.type.value) < UART_TYPES.size()) {
        // The value is signed: only the test for > 0 ahead of the cast keeps a negative one from
        // turning into a huge index.
        line.add(UART_TYPES.at(static_cast<std::size_t>(facts.type.value)));
    } else {
        line.format("UART type %" PRId64, facts.type.value);
    }
}

// The driver's name, or "unknown" with the reason it could not be read. It adds no separator, so
// print_uart and print_other put their own words before it.
void add_driver(Sentence& line, const PortFacts& facts)
{
    if (facts.driver_trouble == Trouble::none) {
        line.add(facts.driver);
    } else {
        line.format("unknown (%s)", trouble_text(facts.driver_trouble));
    }
}

// One line on the device node: type and permissions, numbers, owner and group, and whether the
// caller may open it.
void print_node(std::FILE* out, const PortFacts& facts)
{
    Sentence line;
    line.format("    node: %s", mode_string(facts.mode).data());
    // Only a character device's numbers tell which port it is; a plain file left under the name
    // gets its mode and owner alone.
    if (S_ISCHR(facts.mode)) {
        line.format(" %u:%u", major(facts.device), minor(facts.device));
    }
    line.add(" ").add(facts.owner).add(":").add(facts.group);
    line.format("%s, %s\n", facts.node_is_link ? " (through a symbolic link)" : "",
                facts.may_open ? "you may open it read-write" : "you may not open it read-write");
    print(out, line);
}

// Builds the whole UART line in one Sentence and prints it once. Each unreadable value is told
// with its reason in its own place, so one failure does not hide the rest.
void print_uart(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    Sentence line;
    line.add("    UART: ");
    add_kind(line, facts);
    if (facts.uartclk.known()) {
        line.format(", clock %" PRId64 " Hz", facts.uartclk.value);
    } else {
        line.format(", uartclk unreadable (%s)", trouble_text(facts.uartclk.trouble));
    }
    if (assessment.speed_known) {
        line.format(" (at most %u baud)", assessment.max_baud);
    }
    line.add(", driver ");
    add_driver(line, facts);
    // speed_known comes first, since `speed` means something only with it. A known speed of 0
    // stands for a driver that keeps the old speed, so it must not reach the branch with the
    // percentage. Each branch ends the line itself; a new one has to do so too.
    if (!assessment.speed_known) {
        line.add("\n");
    } else if (assessment.speed == LINE_BAUD) {
        line.format(": asked for %u it runs at %u (exact)\n", LINE_BAUD, assessment.speed);
    } else if (assessment.speed != 0) {
        // The sign is always printed, so a line that runs too fast shows as "+2.1 %" and one too
        // slow as "-2.1 %".
        line.format(": asked for %u it runs at %u (%+.1f %%)\n", LINE_BAUD, assessment.speed, assessment.error_percent);
    } else {
        line.format(": the driver keeps the line's old speed when asked for %u\n", LINE_BAUD);
    }
    print(out, line);
}

// Tells only of lock files that name no usable pid or one that is gone. For an owner that is alive
// or unknown this prints nothing.
void print_lock(std::FILE* out, const PortFacts& facts)
{
    if (!facts.lock_exists) {
        return;
    }
    // Trouble is tested before the owner: read_lock returns early on trouble and leaves lock_pid
    // and lock_owner unset, so they may be used only without it.
    if (facts.lock_trouble != Trouble::none) {
        std::fprintf(out, "    lock file LCK..%s: %s, so no pid in it\n", facts.name.c_str(),
                     trouble_text(facts.lock_trouble));
    } else if (facts.lock_owner == PortFacts::LockOwner::gone) {
        std::fprintf(out, "    a stale lock file LCK..%s names pid %d, which is gone\n", facts.name.c_str(),
                     facts.lock_pid);
    }
}

// Continues a line the caller has begun, which is why each piece starts with ", ". With every
// field filled it reads ", USB 1234:abcd, Maker, Product, serial 42"; empty fields drop out
// together with their comma.
void add_usb(Sentence& line, const Usb& usb)
{
    if (!usb.present) {
        return;
    }
    line.add(", USB ").add(usb.vendor).add(":").add(usb.product);
    for (const Text* text : {&usb.manufacturer, &usb.product_name}) {
        if (!text->empty()) {
            line.add(", ").add(*text);
        }
    }
    if (!usb.serial.empty()) {
        line.add(", serial ").add(usb.serial);
    }
}

// "/dev/ttyS1 to /dev/ttyS3, /dev/ttyS5": runs of ports told by their ends.
void print_port_runs(std::FILE* out, PortSet ports)
{
    int printed = 0;
    for (int port = 0; port < PORT_COUNT; ++port) {
        // Indexes outside the range count as not in the set. That lets the code below ask for port
        // - 1 at port 0 and for last + 1 at the last port, without a shift by a negative number.
        const auto in = [&](int index) { return index >= 0 && index < PORT_COUNT && (ports & (1U << index)) != 0; };
        // Goes on only at the first port of a run: a port whose predecessor is in the set was
        // already told with that run.
        if (!in(port) || in(port - 1)) {
            continue;
        }
        int last = port;
        while (in(last + 1)) {
            ++last;
        }
        // With ports 1, 2, 3 and 5 (bits 0x2E), port 1 starts a run that ends at 3, ports 2 and 3
        // are skipped, and port 5 is a run of its own, set off by ", " because something was
        // printed before it.
        std::fprintf(out, "%s/dev/ttyS%d", printed++ == 0 ? "" : ", ", port);
        // Two neighbours are listed, "/dev/ttyS1, /dev/ttyS2"; " to " is kept for three or more.
        // No newline is written, as the caller goes on with the line.
        if (last > port) {
            std::fprintf(out, "%s/dev/ttyS%d", last == port + 1 ? ", " : " to ", last);
        }
    }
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
    // While `column` equals `start` no word has been written, so the first gets neither a space
    // nor a line break before it. For the same test to hold after a wrap, `indent` must not be
    // smaller than the starting column; print_advice passes the same number for both.
    const std::size_t start = column;
    while (!text.empty()) {
        // The last word has no space after it: find gives npos, which becomes the rest of the
        // text. The second min keeps the removal of word and space within the text then.
        const std::size_t end = std::min(text.find(' '), text.size());
        const std::string_view word = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // The 1 is the space before the word. At column 95 a word of 4 characters ends at 100 and
        // stays; one of 5 would reach 101 and goes to the next line. A word longer than a line is
        // never split.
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
    // print_wrapped_line ends each piece with its newline, so only the indentation of the next one
    // is written here. "a\n    b" at column 5 and indent 5 puts "b" under "a", whatever blanks
    // stood before it.
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        print_wrapped_line(out, text.substr(0, end), column, indent);
        text.remove_prefix(end + 1);
        // Where nothing but blanks is left, find_first_not_of gives npos; min turns that into
        // removing all of them.
        text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
        std::fprintf(out, "%*s", static_cast<int>(indent), "");
        column = indent;
    }
    print_wrapped_line(out, text, column, indent);
}

} // namespace

// A port's entry: its verdict, the reasons for it, then as much about the device as
// assessment.detail asks for. The verdict's number is its row in VERDICTS, so the enumeration and
// the table must keep the same order. The words are printed with their length, as a string_view
// need not end in a zero.
void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    std::fprintf(out, "/dev/%s: %.*s\n", facts.name.c_str(),
                 static_cast<int>(VERDICTS.at(static_cast<std::size_t>(assessment.verdict)).words.size()),
                 VERDICTS.at(static_cast<std::size_t>(assessment.verdict)).words.data());
    // The order of the REASONS table, not the order in which reasons were found, decides the order
    // of the lines.
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            print(out, Sentence{}.add("    - ").add(reason_sentence(facts, assessment, row.reason).view()).add("\n"));
        }
    }
    // This leaves out the lock file along with the node, so an entry without detail is only the
    // verdict and its reasons.
    if (assessment.detail == Detail::none) {
        return;
    }
    print_node(out, facts);
    if (assessment.detail == Detail::uart) {
        print_uart(out, facts, assessment);
    } else if (assessment.detail == Detail::driver) {
        Sentence line;
        line.add("    driver ").add(facts.driver);
        add_usb(line, facts.usb);
        print(out, line.add("\n"));
    }
    print_lock(out, facts);
}

// An entry for a serial device outside the scanned ports. It has no Assessment, so there is no
// verdict: just the driver, USB identity, numbers, node, other names and holders.
void print_other(std::FILE* out, const PortFacts& facts)
{
    Sentence line;
    line.add("/dev/").add(facts.name);
    line.format(": not scanned: find-can-port scans only /dev/ttyS0 to /dev/ttyS%d, so an adapter here is never "
                "found\n    driver ",
                PORT_COUNT - 1);
    add_driver(line, facts);
    add_usb(line, facts.usb);
    // The numbers are told even where no node exists, since print_node, which would show them, is
    // then not called.
    line.format(", device %u:%u%s\n", major(facts.device), minor(facts.device),
                facts.console ? ", the system console" : "");
    print(out, line);
    if (facts.node_exists) {
        print_node(out, facts);
    } else {
        std::fputs("    no device node\n", out);
    }
    // Each list keeps two names at most, and more() counts those beyond them; the "more names"
    // line is therefore told for each list apart.
    for (const Bounded<Text, 2>* names : {&facts.by_id, &facts.by_path}) {
        for (const Text& name : names->items()) {
            print(out, Sentence{}.add("    also ").add(name).add("\n"));
        }
        if (names->more() > 0) {
            std::fprintf(out, "    also %zu more names\n", names->more());
        }
    }
    if (facts.holders.size() > 0) {
        print(out, Sentence{}.add("    in use by ").add(holders_sentence(facts).view()).add("\n"));
    }
}

// Prints one note at most. hidepid goes first because hidden_processes counts only processes that
// /proc listed, so with hidden ones its number would tell too little.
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

// Seconds since 1970 in UTC, split into a day and the time within it: 86461 is day 1 and 61
// seconds, "1970-01-02 00:01:01 UTC". floor rounds down before 1970 as well, so -1 gives 23:59:59
// of the day before and not a negative clock. No newline is written.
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

// The CAN interface's state and counters. Every presence but `present` is told in one line and
// returns; after the switch each fact is printed only if its own flag or Reading says it is known,
// so a partial answer from the kernel still gives a useful report.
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
    // There is no default, so a presence added to the enumeration without a case here would be
    // reported as a present link.
    case LinkPresence::present: break;
    }
    std::fputs("link: ", out);
    print_escaped(out, link.name.view());
    // `running` counts only for an interface that is up: down is told as "down" whatever the
    // carrier, and up without a carrier is told apart from a working link.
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
    // Ends the first line, whose optional parts above must not write a newline. Every part below
    // is a line of its own, indented by two blanks.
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
        // The time only completes the count's line, so it is not shown where the count itself is
        // unknown.
        if (link.last_bus_off.known()) {
            std::fputs(", the last at ", out);
            print_time(out, link.last_bus_off.value);
        }
        std::fputs("\n", out);
    }
    if (link.berr_known) {
        // The braces make a conversion that could lose bits fail to compile, and give %u the
        // unsigned int it needs.
        std::fprintf(out, "  error counters now: %u sending, %u receiving\n", unsigned{link.tx_error_count},
                     unsigned{link.rx_error_count});
    }
    // Says why state and counters are absent: an empty kind means the kernel told none, another
    // such as "vcan" is named, and a "can" interface without a state gets a line of its own.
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

// Goes through the steps in the order of their enumeration, which is their order of importance,
// and numbers only those that apply: steps 2 and 5 alone are shown as 1 and 2. The heading appears
// with the first of them, so without advice nothing is printed.
void print_advice(std::FILE* out, const Report& report)
{
    int number = 0;
    for (std::size_t step = 0; step < STEP_COUNT; ++step) {
        if (report.judgement.advice.steps.at(step)) {
            std::fputs(number == 0 ? "next steps, most important first:\n" : "", out);
            // fprintf returns how many characters it wrote, which is the column the text starts at
            // and wraps to: 5 for "  1. ", 6 for "  10. ". It is negative when writing fails; max
            // makes that 0, as the cast would make it a huge column.
            const auto prefix = static_cast<std::size_t>(std::max(std::fprintf(out, "  %d. ", ++number), 0));
            print_wrapped(out, step_sentence(static_cast<Step>(step), report).view(), prefix, prefix);
        }
    }
}

// Lists what speaks against a scan: first the hazards found, port by port, then the sources that
// could not be read. `indent` starts every line, so a caller can set the list under a heading of
// its own.
void print_hazards(std::FILE* out, const Report& report, std::string_view indent)
{
    const ScanSafety& safety = report.judgement.safety;
    for (std::size_t port = 0; port < PORT_COUNT; ++port) {
        const unsigned on = 1U << port;
        // Hazards are tested one by one and not as alternatives: a port that is both a console and
        // has a getty gets two lines. A port with none leaves this empty, and printing it writes
        // nothing.
        Sentence lines;
        if ((safety.on(Hazard::console) & on) != 0) {
            lines.add(indent).format("/dev/ttyS%zu is a console of the kernel: its messages go there, and the query "
                                     "would too\n",
                                     port);
        }
        if ((safety.on(Hazard::getty) & on) != 0) {
            lines.add(indent).format("a login prompt runs on /dev/ttyS%zu, and the query would be its input (held by ",
                                     port);
            lines.add(holders_sentence(report.devices.port(port)).view()).add(")\n");
        }
        if ((safety.on(Hazard::login) & on) != 0) {
            lines.add(indent).format("a login prompt or a session is on /dev/ttyS%zu (pid %d, as /run/utmp records "
                                     "it)\n",
                                     port, report.devices.port(port).login_pid);
        }
        if ((safety.on(Hazard::getty_enabled) & on) != 0) {
            lines.add(indent).format("a login prompt is enabled on /dev/ttyS%zu (serial-getty@ttyS%zu.service)\n", port,
                                     port);
        }
        print(out, lines);
    }
    for (std::size_t what = 0; what < UNSEEN_COUNT; ++what) {
        if (safety.unseen.at(what)) {
            Sentence line;
            line.add(indent).add("cannot tell whether a scan is safe: ").add(UNSEEN.at(what).words);
            line.add(" could not be read");
            // Two sources get a further explanation: the units with the path concerned, and the
            // processes when hidepid is the cause.
            if (static_cast<Unseen>(what) == Unseen::units) {
                line.add(": ").add(safety.units_path);
            } else if (static_cast<Unseen>(what) == Unseen::processes && report.surroundings.others_hidden) {
                line.add(": hidepid hides other users' processes, and /run/utmp could not be read either");
            }
            print(out, line.add("\n"));
        }
    }
}

// The verdict on scanning, with the evidence from print_hazards when it is not a clear yes.
void print_scan_safety(std::FILE* out, const Report& report)
{
    const ScanSafety& safety = report.judgement.safety;
    if (safety.safe()) {
        Sentence line;
        line.format("scan: safe here: no console and no login prompt on /dev/ttyS0 to /dev/ttyS%d", PORT_COUNT - 1);
        // Here a console exists on a port without a node. find-can-port cannot open that port, so
        // it does not count against the scan, but the sentence has to be limited to the ports it
        // can open.
        if (safety.unopened != 0) {
            line.add(" that find-can-port can open (the console on ").add(port_list(safety.unopened).view());
            line.add(" has no device node)");
        }
        print(out, line.add("\n"));
        return;
    }
    // A hazard that was found outweighs a source that could not be read: "cannot tell" is said
    // only when any() reports none. print_hazards lists both kinds in either case.
    std::fputs(safety.any() != 0 ? "scan: not safe here, so find-can-port-path will not scan (--force makes it):\n"
                                 : "scan: cannot tell whether a scan is safe here, so find-can-port-path will not scan "
                                   "(--force makes it):\n",
               out);
    print_hazards(out, report, "    - ");
}

// The value is the port's index, 5 for /dev/ttyS5. A missing file is the plain case of no adapter
// found at boot; any other trouble means the file is there but names no port, and is told with its
// reason.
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

// Prints the whole report, conclusions first: scan safety, boot result, summary and first step,
// then the entries for ports, other devices and link, and last the notes and next steps.
void print_report(std::FILE* out, const Report& report)
{
    const Judgement& judgement = report.judgement;
    print_scan_safety(out, report);
    print_boot(out, report.surroundings.found_port);
    print(out, Sentence{}.add("summary: ").add(summary_sentence(judgement.ports).view()).add("\n"));
    // The lowest step that is set. print_advice goes through the same array from the same end and
    // gives this one number 1, which the "next step 1 below" relies on; change the order in both
    // or in neither.
    const auto* const first = std::find(judgement.advice.steps.begin(), judgement.advice.steps.end(), true);
    if (first != judgement.advice.steps.end()) {
        const std::string_view title = STEP_TITLES.at(static_cast<std::size_t>(first - judgement.advice.steps.begin()));
        std::fprintf(out, "first step: %.*s (next step 1 below)\n", static_cast<int>(title.size()), title.data());
    }
    // Two or more ports of which nothing exists take one line, not an entry each.
    const bool fold = !report.every_port && (judgement.absent & (judgement.absent - 1U)) != 0;
    // x & (x - 1) clears the lowest bit set, so it is non-zero only with two or more absent ports:
    // 0b0110 & 0b0101 leaves 0b0100, while 0b0100 & 0b0011 leaves 0. A single absent port thus
    // keeps its own entry, as all do when every_port is set.
    const PortSet folded = fold ? judgement.absent : 0;
    for (std::size_t i = 0; i < PORT_COUNT; ++i) {
        if ((folded & (1U << i)) == 0) {
            print_port(out, report.devices.port(i), judgement.ports.at(i));
        }
    }
    if (folded != 0) {
        print_port_runs(out, folded);
        // The words come from the same table print_port uses, so the folded line gives the verdict
        // just as the single entries would.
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
    // A null link means there is nothing to say about one, and the section is left out; an
    // interface that is absent is a LinkFacts with its own presence.
    if (report.link != nullptr) {
        print_link(out, *report.link);
    }
    print_notes(out, report.surroundings);
    print_advice(out, report);
}
