// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "words.h"

#include <algorithm>
#include <cstdarg>

#include <sys/stat.h>
#include <sys/sysmacros.h>

// Builds the English text of the check's results piece by piece in Sentence objects. A Sentence
// grows at its end: add() and format() write at size_ and return the object so that calls chain,
// and what goes past the capacity is dropped without an error. reason_sentence() and
// step_sentence() switch on one enumerator and hand the longer cases to the helpers in the unnamed
// namespace. port_list() and holders_sentence() return whole sentences that others embed through
// view(); the view points into the returned object, so it must be used before the full expression
// ends. Bytes to be escaped go through shown(), both for a Sentence and for a stream.
std::array<char, 5> shown(unsigned char byte)
{
    // Zeroed, so the one- and two-character results below end in a zero and callers can use data()
    // as a C string.
    std::array<char, 5> text{};
    // The backslash is tested before the printable range it belongs to. Were it shown as itself, a
    // name holding the four characters \x1b would look the same as an escaped ESC byte.
    if (byte == '\\') {
        text = {'\\', '\\'};
    } else if (byte >= 0x20 && byte < 0x7f) {
        text[0] = static_cast<char>(byte);
    } else {
        // The longest form fills the array exactly: byte 0x07 gives \x07, four characters and the
        // terminating zero.
        std::snprintf(text.data(), text.size(), "\\x%02x", byte);
    }
    return text;
}

// Goes by the view's length, not by a terminator, so a zero byte inside the text is printed as
// \x00 and does not end it.
void print_escaped(std::FILE* out, std::string_view text)
{
    for (const char byte : text) {
        std::fputs(shown(static_cast<unsigned char>(byte)).data(), out);
    }
}

// Kinds other than the four tested get '-', as a regular file does. Set-user-ID, set-group-ID and
// sticky bits are not shown.
std::array<char, 11> mode_string(mode_t mode)
{
    std::array<char, 11> text{};
    text[0] = S_ISCHR(mode) ? 'c' : S_ISDIR(mode) ? 'd' : S_ISFIFO(mode) ? 'p' : S_ISBLK(mode) ? 'b' : '-';
    constexpr std::string_view letters = "rwxrwxrwx";
    for (std::size_t bit = 0; bit < letters.size(); ++bit) {
        // 0400 is the owner's read bit, and each shift moves one letter to the right, down to
        // 0001, the others' execute bit. Mode 0620 on a character device thus gives "crw--w----".
        // The eleventh element stays zero and ends the string.
        text.at(bit + 1) = (mode & (0400U >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

Sentence& Sentence::add(std::string_view words)
{
    // copy() takes at most the room left and returns how many bytes it took: with size_ at 8188,
    // "abcd" adds "ab" and size_ becomes 8190. In a full buffer the room is 0 and nothing is
    // added; at(size_) is still in range because the array is one longer than CAPACITY. No zero is
    // written here, so a reader must go by view()'s length.
    size_ += words.copy(&bytes_.at(size_), CAPACITY - size_);
    return *this;
}

// Escapes one byte at a time, so the text may take up to four times its length in the buffer.
Sentence& Sentence::add(const Text& text)
{
    for (const char byte : text.view()) {
        add(shown(static_cast<unsigned char>(byte)).data());
    }
    return add(text.cut ? "..." : "");
}

// Appends like add(), and puts a %s argument in as it is, without escaping.
Sentence& Sentence::format(const char* format, ...) // NOLINT(cert-dcl50-cpp): printf-style, checked by the compiler
{
    va_list arguments{};
    va_start(arguments, format);
    // The size passed counts the terminating zero and is at least 1, as size_ never exceeds
    // CAPACITY. The next add() or format() overwrites that zero, since size_ does not count it.
    const int size = std::vsnprintf(&bytes_.at(size_), bytes_.size() - size_, format, arguments); // NOLINT
    va_end(arguments);
    // vsnprintf returns the length the whole text would have had, not what it wrote, hence the
    // min: with size_ at 8180 and a text of 30, ten characters fit, and size_ becomes 8190, not
    // 8210. A negative result is an error and leaves size_ alone, so whatever was written is not
    // part of the sentence.
    size_ = size < 0 ? size_ : std::min(CAPACITY, size_ + static_cast<std::size_t>(size));
    return *this;
}

namespace {

// Appends to a sentence that reason_sentence() has begun with the reason's own words, so each text
// here continues after a colon.
void add_denied(Sentence& words, const PortFacts& facts, Denial denial)
{
    switch (denial) {
    case Denial::groups_unknown:
        words.add("you may not open it read-write, and your session's groups could not be read");
        break;
    case Denial::even_in_group:
        words.add("you may not open it read-write, even in group ").add(facts.group);
        words.format(" (%s)", mode_string(facts.mode).data());
        break;
    case Denial::log_in_again:
        words.add("you are in group ").add(facts.group).add(", but not yet in this session: log in again");
        break;
    case Denial::not_in_group: words.add("you are not in group ").add(facts.group); break;
    // Mode and owner are shown together, as in "(crw------- root:root)", so the user can see which
    // permission is lacking.
    case Denial::by_mode:
    case Denial::none:
        words.format("you may not open it read-write (%s ", mode_string(facts.mode).data());
        words.add(facts.owner).add(":").add(facts.group).add(")");
        break;
    }
}

// The lowest port in the set, for texts that need one example port. An empty set also gives 0, so
// a caller that must tell it from port 0 has to test the set itself.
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

void add_unscanned(Sentence& words, const Devices& devices)
{
    words.add("the adapter may be on ");
    const std::span<const PortFacts> others = devices.others();
    for (std::size_t i = 0; i < others.size(); ++i) {
        const PortFacts& device = others[i];
        // The order of the tests matters: a single device is both first and last, and must get no
        // "or". Two devices read "/dev/a or /dev/b", three read "/dev/a, /dev/b or /dev/c".
        words.add(i == 0 ? "/dev/" : i + 1 == others.size() ? " or /dev/" : ", /dev/").add(device.name);
        if (device.usb.present) {
            words.add(" (USB ").add(device.usb.vendor).add(":").add(device.usb.product).add(")");
        }
    }
    words.format(", which find-can-port never scans: it scans no port outside /dev/ttyS0 to /dev/ttyS%d, so put the "
                 "adapter on one of those",
                 PORT_COUNT - 1);
}

// Names the affected ports together, then gives each port its command on a line of its own. The
// ports named come from the hazards and the commands from the advice, so the two sets are worked
// out separately.
void add_getty(Sentence& words, const Advice& advice, const ScanSafety& safety)
{
    const PortSet gettys = safety.on(Hazard::getty) | safety.on(Hazard::login) | safety.on(Hazard::getty_enabled);
    words.add("a login prompt (getty) runs or is enabled on ").add(port_list(gettys).view());
    words.add("; it would read the replies:");
    // Comes before the commands, because whoever runs them from one of these sessions would lose
    // it on the way.
    if (advice.sessions != 0) {
        words.format("\n%sfirst log in on another line: --now also ends the session on ", STEP_INDENT);
        words.add(port_list(advice.sessions).view());
    }
    for (int port = 0; port < PORT_COUNT; ++port) {
        const auto on = static_cast<PortSet>(1U << static_cast<unsigned>(port));
        // At most one remedy is printed for a port: disable goes before mask, and mask before
        // stop. A port in none of the three sets gets no line.
        if ((advice.getty_disable & on) != 0) {
            words.format("\n%ssudo systemctl disable --now serial-getty@ttyS%d.service", STEP_INDENT, port);
        } else if ((advice.getty_mask & on) != 0) {
            words.format("\n%ssudo systemctl mask --now serial-getty@ttyS%d.service"
                         "\n%s(mask: its enable link is outside /etc/systemd/system, where disable cannot remove it)",
                         STEP_INDENT, port, STEP_INDENT);
        } else if ((advice.getty_stop & on) != 0) {
            words.format("\n%son /dev/ttyS%d no unit is enabled: sudo systemctl stop serial-getty@ttyS%d.service"
                         "\n%swhere systemd started it, else end it where it is started (/etc/inittab, say)",
                         STEP_INDENT, port, port, STEP_INDENT);
        }
    }
}

// Gives advice for one port, the one in advice.denied_port, which must be a valid index into both
// the devices and the judgement's ports.
void add_permission(Sentence& words, const Report& report)
{
    const auto denied = static_cast<std::size_t>(report.judgement.advice.denied_port);
    const PortFacts& port = report.devices.port(denied);
    // Here the user already belongs to the group, so adduser would change nothing; a new login is
    // what gives a session its groups.
    if (report.judgement.ports.at(denied).denial == Denial::log_in_again) {
        words.add("log in again: you are in group ").add(port.group);
        words.add(", which may open the ports, but this session is not yet");
        return;
    }
    words.add("join the group that may open the ports: sudo adduser ");
    // A caller passwd does not name is still the shell's $USER.
    if (report.caller.name.empty()) {
        words.add("\"$USER\"");
    } else {
        words.add(report.caller.name);
    }
    words.add(" ").add(port.group).add(", then log in again");
}

} // namespace

// Ports come in ascending order, whatever way the set was built: bits 1 and 3 (0x0a) give
// "/dev/ttyS1, /dev/ttyS3". An empty set gives an empty sentence.
Sentence port_list(PortSet ports)
{
    Sentence words;
    for (int port = 0; port < PORT_COUNT; ++port) {
        if ((ports & (1U << static_cast<unsigned>(port))) != 0) {
            // The sentence being still empty marks the first port. The argument is evaluated
            // before format() appends, so it sees the text as it was.
            words.format("%s/dev/ttyS%d", words.view().empty() ? "" : ", ", port);
        }
    }
    return words;
}

Sentence holders_sentence(const PortFacts& facts)
{
    Sentence words;
    for (std::size_t i = 0; i < facts.holders.size(); ++i) {
        const Holder& holder = facts.holders[i];
        words.add(i == 0 ? "" : ", ");
        if (holder.command.empty()) {
            words.add("a process");
        } else {
            words.add(holder.command);
        }
        words.format(" (pid %d)", holder.pid);
    }
    // more() is a count beyond the holders listed above, so the text can end "login (pid 413) and
    // 2 more".
    if (facts.holders.more() > 0) {
        words.format(" and %zu more", facts.holders.more());
    }
    return words;
}

// Starts with the reason's fixed words from its table row and a colon, then adds what was found on
// this port. The switch has no default, so that GCC and Clang can warn (-Wswitch) when a new
// Reason has no case.
Sentence reason_sentence(const PortFacts& facts, const Assessment& assessment, Reason reason)
{
    Sentence words;
    words.add(row_of(reason).words).add(": ");
    switch (reason) {
    case Reason::no_port:
        words.format("neither /dev/%s nor the kernel's %s exists", facts.name.c_str(), facts.name.c_str());
        break;
    case Reason::no_node:
        words.add("the kernel has ").add(facts.tty).format(", but /dev/%s is missing", facts.name.c_str());
        break;
    case Reason::not_a_device:
        words.format("/dev/%s is ", facts.name.c_str()).add(row_of(kind_of(facts.mode)).words);
        break;
    case Reason::not_serial:
        // A node made with the numbers of /dev/null, for one, reads "is character device 1:3". The
        // kernel's name follows only where one is known.
        words.format("/dev/%s is character device %u:%u", facts.name.c_str(), major(facts.device), minor(facts.device));
        if (!facts.tty.empty()) {
            words.add(" (").add(facts.tty).add(")");
        }
        break;
    case Reason::pseudo_terminal:
        words.format("/dev/%s is pseudo-terminal %u:%u: a program (socat, ser2net) may relay it to a serial line, "
                     "with the adapter on its other end",
                     facts.name.c_str(), major(facts.device), minor(facts.device));
        // A pid of 0 stands for no known relay; the general hint about socat and ser2net is then
        // all that is said.
        if (facts.relay.pid != 0) {
            words.add(" (relayed by ").add(facts.relay.command).format(", pid %d)", facts.relay.pid);
        }
        break;
    case Reason::other_port:
        words.add("/dev/").add(facts.name).add(" opens ").add(facts.tty);
        words.format(" (%u:%u), and find-can-port would scan that here", major(facts.device), minor(facts.device));
        break;
    case Reason::not_in_kernel: words.add("the node is there, but the kernel has no ").add(facts.tty); break;
    case Reason::no_uart: words.add("it opens, but every call on it then fails with EIO"); break;
    case Reason::type_unreadable:
        words.format("whether a UART is behind the node is not known (%s)", trouble_text(facts.type.trouble));
        break;
    case Reason::clock_unreadable:
        words.format("the speed it would run at is not known (uartclk %s)", trouble_text(facts.uartclk.trouble));
        break;
    case Reason::too_slow:
        words.format("this UART runs at most %u baud, not %u", assessment.max_baud, LINE_BAUD);
        break;
    case Reason::inexact_speed:
        // The plus flag prints the sign of a positive error too: 3.04 appears as "+3.0 %" and
        // -7.84 as "-7.8 %".
        words.format("asked for %u, this UART would run at %u (%+.1f %%)", LINE_BAUD, assessment.speed,
                     assessment.error_percent);
        break;
    case Reason::driver_unknown:
        words.format("the speed it would run at is not known (its link %s)", trouble_text(facts.driver_trouble));
        break;
    case Reason::own_divisor:
        words.add(facts.driver).add(" sets its own divisor or clock, so the speed it would run at is not known here");
        break;
    case Reason::console:
        words.add("the kernel writes its messages here, and find-can-port would write its queries to it");
        break;
    case Reason::held_open: words.add(holders_sentence(facts).view()); break;
    case Reason::locked:
        words.format("pid %d (lock file LCK..%s)", facts.lock_pid, facts.name.c_str());
        // Without this the pid would read as a process known to be running.
        if (facts.lock_owner == PortFacts::LockOwner::unknown) {
            words.add("; whether it still runs cannot be seen: /proc hides other users' processes");
        }
        break;
    case Reason::denied: add_denied(words, facts, assessment.denial); break;
    case Reason::count: break;
    }
    return words;
}

// The text may hold newlines, each followed by STEP_INDENT so that the lines align under the
// first. As in reason_sentence(), there is no default case.
Sentence step_sentence(Step step, const Report& report)
{
    const Advice& advice = report.judgement.advice;
    const ScanSafety& safety = report.judgement.safety;
    const Surroundings& surroundings = report.surroundings;
    // Indexes running by the enumerator's value, so the array must keep the order of Program.
    auto pid_of = [&](Program program) { return surroundings.running.at(static_cast<std::size_t>(program)); };
    Sentence words;
    switch (step) {
    case Step::console:
        // Each line within 100 columns, after "first step: " too.
        words.add("find-can-port would write its queries to the system console on ");
        words.add(port_list(safety.on(Hazard::console)).view());
        // The list above names every console port, but the replacement shows only the lowest as
        // its example. The arguments mix indents and port numbers, so they must be kept in step
        // with the format when a line is moved.
        words.format(":\n%sput the adapter on another port, or move the console to a port outside /dev/ttyS0 to"
                     "\n%s/dev/ttyS%d (or to tty0): on the kernel's command line (GRUB_CMDLINE_LINUX in"
                     "\n%s/etc/default/grub), replace console=ttyS%d (with its speed) by console=tty0,"
                     "\n%sthen sudo update-grub, and reboot",
                     STEP_INDENT, STEP_INDENT, PORT_COUNT - 1, STEP_INDENT, first_port(safety.on(Hazard::console)),
                     STEP_INDENT);
        break;
    case Step::getty: add_getty(words, advice, safety); break;
    case Step::permission: add_permission(words, report); break;
    case Step::clock:
        // The setserial example works out as 32 000 000 / 16 = 2 000 000, and names the lowest of
        // the slow ports.
        words.add("the UARTs of ").add(port_list(advice.slow_ports).view());
        words.format(" cannot make %u baud (the best is %u). A PC's own COM ports cannot carry the adapter: put it "
                     "on a port whose UART can. A card whose UART is clocked faster than the kernel assumes is made "
                     "known to it by its documented clock divided by 16, set as the port's base baud; for a 32 MHz "
                     "clock: sudo setserial /dev/ttyS%d baud_base 2000000 (Debian package setserial), and for every "
                     "boot a udev rule as in the example 60-fast-uart.rules",
                     LINE_BAUD, advice.fastest_slow, first_port(advice.slow_ports));
        break;
    case Step::unscanned: add_unscanned(words, report.devices); break;
    case Step::modem_manager:
        words.format("ModemManager runs (pid %d) and probes serial ports: keep it off the adapter's port "
                     "with the udev property ID_MM_DEVICE_IGNORE=1",
                     pid_of(Program::modem_manager));
        break;
    case Step::brltty:
        words.add("brltty is installed: its udev rules claim common USB serial chips; without a braille display, "
                  "sudo apt remove brltty");
        break;
    case Step::gpsd:
        words.format("gpsd runs (pid %d) and may open serial ports: keep it off the adapter's port "
                     "(DEVICES in /etc/default/gpsd)",
                     pid_of(Program::gpsd));
        break;
    case Step::container:
        words.add("this is a container (").add(surroundings.container);
        words.add("): it sees only the ports it was given; give it the adapter's port, such as with docker run "
                  "--device /dev/ttyS0");
        break;
    case Step::wsl:
        words.add("this is WSL: its /dev/ttyS0 to /dev/ttyS3 are not real UARTs, and the adapter is never found on "
                  "them");
        break;
    case Step::no_ports:
        // A container shares its host's kernel, so the driver has to be loaded on the host; the
        // other text speaks to a machine that runs its own kernel.
        if (!surroundings.container.empty()) {
            // The container's step, just before, says how to give it a port.
            words.add("no serial port exists here: this container has none of /dev/ttyS0 to /dev/ttyS8; where its "
                      "host has none either, load the 8250 driver there: sudo modprobe 8250");
        } else {
            words.add("no serial port exists here: none of /dev/ttyS0 to /dev/ttyS8 has a node. Where the 8250 "
                      "driver is a module, load it: sudo modprobe 8250; where it is built in, a kernel command line "
                      "with 8250.nr_uarts=0 leaves it no port: take that off. Else this machine has no UART: put the "
                      "adapter on one that has");
        }
        break;
    case Step::count: break;
    }
    return words;
}

// Takes the index in the span as the port number, so the assessments must be in port order from
// ttyS0 on.
Sentence summary_sentence(std::span<const Assessment> assessments)
{
    Sentence words;
    for (std::size_t i = 0; i < assessments.size(); ++i) {
        // Both remaining verdicts are listed, the weaker one marked: a sure ttyS0 and a possible
        // ttyS2 give "the adapter can be found on /dev/ttyS0, /dev/ttyS2 (perhaps)".
        if (assessments[i].verdict != Verdict::cannot) {
            words.format("%s/dev/ttyS%zu%s", words.view().empty() ? "the adapter can be found on " : ", ", i,
                         assessments[i].verdict == Verdict::might ? " (perhaps)" : "");
        }
    }
    // One usable port is enough to leave the reasons out; below here every verdict is cannot.
    if (!words.view().empty()) {
        return words;
    }
    // A port may have several reasons and counts once for each, so the counts can add up to more
    // than the number of ports.
    std::array<int, REASON_COUNT> counts{};
    for (const Assessment& assessment : assessments) {
        for (std::size_t reason = 0; reason < counts.size(); ++reason) {
            counts.at(reason) += assessment.reasons.at(reason) ? 1 : 0;
        }
    }
    // max_element returns the first of equal maxima, so a tie goes to the reason declared earlier:
    // counts of 0, 3, 3 pick index 1. Reordering Reason can therefore change the summary, and
    // REASONS must follow the same order for the words to match.
    const auto commonest = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    words.format("the adapter cannot be found on any port; the commonest reason: %s (%d of %zu ports)",
                 REASONS.at(commonest).words, counts.at(commonest), assessments.size());
    return words;
}
