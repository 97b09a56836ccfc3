// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// adapter-sim: plays one serial port for the sandbox, the tests, the virtual
// PC and the benchmark. The adapter's framing and modes are written here and
// nowhere else.
//
// It plays the far end of a line: the master side of a pseudo-terminal
// (keeping the slave open too, so the port never hangs up between the
// scan's opens). Every five bytes received count as one query, however they
// arrive; what the port does with each is its mode's, from MODES below.
//
// With --uart the pty is the host end of a virtual machine's UART: QEMU
// opens the slave with its serial backend, which puts the guest UART's speed
// (its base baud over the divisor) and frame on the pty, and the master's
// tcgetattr reads them. The adapter then hears as a real one at 2000000 8N1
// would: bytes that arrive while the line is otherwise are noise to it (they
// break the framing and get no answer), and a reply it would send while the
// line is otherwise is dropped. It records every line state it saw.
//
//   adapter-sim MODE [--delay-us N] [--late-s N] [--gone-s N] [--line raw|cooked] [--uart]
//   adapter-sim --modes          the modes' names, one a line
//
// --late-s N: the port hears nothing for N seconds after the first byte it
// receives, as an adapter that powers up late (mode "late": 5 s unless
// given). --gone-s N: it hears nothing from N seconds after the first byte
// on, as an adapter unplugged after the boot found it. Both hold for every
// mode that answers.
//
// Mode "slcan" speaks the serial-line CAN protocol of slcan.h instead of
// counting queries: it answers find-can-port's query (as the identification
// command N), so the scan finds it, and then slcand and the kernel's slcan
// driver can open its channel, set its bit rate and send it frames. Its
// standard input is the bus side, a line at a time, slcan.h's commands:
// "send FRAME" (such as "send t4562CAFE") passes a frame up the line while
// the channel is open, "state b 256 256" a state line (bus-off), "error
// abc" an error frame, "power off" and "power on" cut and restore its
// power (it comes back with its channel closed); for each it prints at
// once "sent LINE" (the line sent, without its CR), "done COMMAND" or
// "refused COMMAND" (the command, escaped as below but for its spaces). Its
// report adds
// "lines L..." (every line received, bytes outside ! to ~ as \xNN),
// "frames F..." (the frames taken while open) and "channel open|closed
// S<n>|none".
//
// --line cooked starts a pty as the cooked line of the test support (9600
// baud 7E2, RTS/CTS, canonical input, echo, output processing, software flow
// control), as a port never set up by the tool might be; the default is raw.
//
// Once ready it prints "slave <path>". On SIGTERM or SIGINT it takes in what
// is still waiting, prints "received <hex bytes>", "initial ..." (the line
// settings it started the port with) and "settings ..." (those left on it),
// in the form of line_format.h; with --uart also "heard N" (queries heard),
// "noise N" (bytes that came at another speed or frame), "answered N",
// "dropped N" (replies not sent, the line being wrong) and "seen S..." (each
// line state, as ISPEED/OSPEED-8N1, in the order first seen); and exits.
#include "cooked_line.h"
#include "line_format.h"
#include "pty_pair.h"
#include "slcan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::string_view REPLY = "0x1234\r";
constexpr std::string_view CAPITAL_REPLY = "0X1234\r";
constexpr std::string_view JUNK = "junk?junk!";
// A literal with a zero byte in it: its length is the literal's, not strlen's.
constexpr std::string_view NOISE{"\xff\x00\xa5", 3};
constexpr std::size_t QUERY_SIZE = 5;
constexpr speed_t ADAPTER_SPEED = B2000000;

// The simulated port: the far end of its line (a pty's master), how late it
// answers, what was left on it when it hung up, and on a virtual UART what
// the adapter made of the line.
struct Port {
    std::optional<PtyPair> pty;
    int line = -1;
    long delay_us = 0;
    long late_s = 0;
    long gone_s = 0; // 0: never
    std::optional<std::chrono::steady_clock::time_point> first_byte;
    bool hung_up = false;
    termios left{};
    bool uart = false;
    std::vector<std::string> seen; // line states, in the order first seen
    unsigned long heard = 0;
    unsigned long noise = 0;
    unsigned long answered = 0;
    unsigned long dropped = 0;
    Slcan slcan; // mode "slcan": the protocol's state and what it received
};

// Whether the adapter can hear and be heard: 2000000 in and out, 8 data
// bits, no parity, one stop bit. A pty forces 8 bits and no parity whatever
// QEMU asks, so on it the speeds and the stop bits are what tell. Records
// the state it found.
bool line_is_right(Port& port)
{
    if (!port.uart) {
        return true; // a pty has no speed
    }
    termios line{};
    if (tcgetattr(port.line, &line) != 0) {
        return false;
    }
    const bool eight_bits = (line.c_cflag & CSIZE) == CS8;
    const bool parity = (line.c_cflag & PARENB) != 0;
    const bool two_stop = (line.c_cflag & CSTOPB) != 0;
    std::array<char, 64> state{};
    std::snprintf(state.data(), state.size(), "%lu/%lu-%c%c%c", line_baud(cfgetispeed(&line)),
                  line_baud(cfgetospeed(&line)), eight_bits ? '8' : '?', parity ? 'P' : 'N', two_stop ? '2' : '1');
    if (std::find(port.seen.begin(), port.seen.end(), state.data()) == port.seen.end()) {
        port.seen.emplace_back(state.data());
    }
    return cfgetispeed(&line) == ADAPTER_SPEED && cfgetospeed(&line) == ADAPTER_SPEED && eight_bits && !parity &&
           !two_stop;
}

void send(Port& port, std::string_view bytes)
{
    if (!line_is_right(port)) {
        ++port.dropped;
        return;
    }
    ++port.answered;
    // The line is non-blocking; a full queue drops what does not fit, as a
    // line with nobody reading would.
    [[maybe_unused]] const ssize_t sent = write(port.line, bytes.data(), bytes.size());
}

// Waits without sleeping, so the reply leaves as close to the delay as the
// scheduler allows.
void spin_for(long microseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// What each mode does with one complete query.
void answer(Port& port, std::string_view /*query*/)
{
    spin_for(port.delay_us);
    send(port, REPLY);
}

void ignore(Port& /*port*/, std::string_view /*query*/) {}

// One write, so the scan's next read takes the echo and the reply together.
void echo_then_answer(Port& port, std::string_view query) { send(port, std::string(query) + std::string(REPLY)); }

void answer_capital_x(Port& port, std::string_view /*query*/) { send(port, CAPITAL_REPLY); }

void answer_junk(Port& port, std::string_view /*query*/) { send(port, JUNK); }

void noise_then_answer(Port& port, std::string_view /*query*/) { send(port, std::string(NOISE) + std::string(REPLY)); }

void hang_up(Port& port, std::string_view /*query*/)
{
    tcgetattr(port.line, &port.left);
    port.pty->hang_up();
    port.hung_up = true;
}

struct Mode {
    std::string_view name;
    std::string_view summary;
    void (*on_query)(Port&, std::string_view query) = ignore;
    bool reply_waiting = false; // one reply sent before the scan starts (on a UART: once its line is right)
    bool floods = false;        // junk sent all the time besides
    bool locked = false;        // the pty locked again once ready: opening the port fails with EIO
    bool pty_only = false;      // hangs up or locks the pty: nothing QEMU's serial backend survives
    long late_s = 0;            // --late-s unless given
    bool slcan = false;         // speaks slcan.h's protocol, and takes frames to send on standard input
};

constexpr std::array MODES{
    Mode{
        .name = "adapter", .summary = "answers each query with \"0x1234\\r\", --delay-us after it", .on_query = answer},
    Mode{.name = "queued",
         .summary = "the same, with one reply already waiting before the scan starts",
         .on_query = answer,
         .reply_waiting = true},
    Mode{.name = "stale",
         .summary = "one reply waiting before the scan starts, and no answer to any query",
         .reply_waiting = true},
    Mode{.name = "late",
         .summary = "answers as \"adapter\" does, but not in the --late-s seconds (5) after the first byte",
         .on_query = answer,
         .late_s = 5},
    Mode{.name = "silent", .summary = "answers nothing"},
    Mode{.name = "slcan",
         .summary = "a serial-line CAN adapter: answers the query, and slcand and the kernel's slcan driver",
         .slcan = true},
    Mode{
        .name = "echo", .summary = "sends each query back, then the reply, in one write", .on_query = echo_then_answer},
    Mode{.name = "noise",
         .summary = "sends three bytes of noise, then the reply, in one write",
         .on_query = noise_then_answer},
    Mode{.name = "junk", .summary = "answers each query with \"junk?junk!\"", .on_query = answer_junk},
    Mode{.name = "capital-x", .summary = "answers \"0X1234\\r\"", .on_query = answer_capital_x},
    Mode{.name = "flood", .summary = "sends junk all the time", .floods = true},
    Mode{.name = "hangup", .summary = "closes the port after the first query", .on_query = hang_up, .pty_only = true},
    Mode{.name = "locked",
         .summary = "cannot be opened: the pty is locked, so an open fails with EIO",
         .locked = true,
         .pty_only = true},
};

struct Options {
    const Mode* mode = nullptr;
    long delay_us = 0;
    long late_s = -1; // -1: the mode's
    long gone_s = 0;
    bool cooked = false;
    bool uart = false;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "adapter-sim: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

[[noreturn]] void usage(std::string_view unknown)
{
    if (!unknown.empty()) {
        std::fprintf(stderr, "adapter-sim: no mode or option %.*s\n", static_cast<int>(unknown.size()), unknown.data());
    }
    std::fprintf(stderr,
                 "usage: adapter-sim MODE [--delay-us N] [--late-s N] [--gone-s N] [--line raw|cooked] [--uart]\n"
                 "       adapter-sim --modes\n");
    for (const Mode& mode : MODES) {
        std::fprintf(stderr, "  %-10.*s %.*s\n", static_cast<int>(mode.name.size()), mode.name.data(),
                     static_cast<int>(mode.summary.size()), mode.summary.data());
    }
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--modes") {
        for (const Mode& mode : MODES) {
            std::printf("%.*s\n", static_cast<int>(mode.name.size()), mode.name.data());
        }
        std::exit(0);
    }
    if (argc < 2) {
        usage("");
    }
    Options options;
    const auto named = std::find_if(MODES.begin(), MODES.end(), [&](const Mode& mode) { return mode.name == argv[1]; });
    if (named == MODES.end()) {
        usage(argv[1]);
    }
    options.mode = &*named;
    for (int i = 2; i < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--delay-us" && !value.empty()) {
            options.delay_us = std::atol(value.data());
        } else if (option == "--late-s" && !value.empty()) {
            options.late_s = std::atol(value.data());
        } else if (option == "--gone-s" && !value.empty()) {
            options.gone_s = std::atol(value.data());
        } else if (option == "--line" && (value == "raw" || value == "cooked")) {
            options.cooked = value == "cooked";
        } else if (option == "--uart") {
            options.uart = true;
            --i; // takes no value
        } else {
            usage(option);
        }
    }
    if (options.uart && (options.mode->pty_only || options.cooked)) {
        usage(options.cooked ? "--line cooked with --uart" : options.mode->name);
    }
    return options;
}

// A line as the report prints it: one word, whatever the bytes.
std::string escaped(const std::string& line)
{
    std::string word;
    for (const char byte : line) {
        const auto code = static_cast<unsigned char>(byte);
        if (code > ' ' && code < 0x7f && byte != '\\') {
            word += byte;
        } else {
            std::array<char, 8> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02x", code);
            word += hex.data();
        }
    }
    return word;
}

// A command as the report prints it: escaped as a line is, its spaces kept.
std::string escaped_command(const std::string& command)
{
    std::string text;
    for (const char byte : command) {
        text += byte == ' ' ? std::string(" ") : escaped(std::string(1, byte));
    }
    return text;
}

void print_slcan(const Slcan& slcan)
{
    std::printf("lines");
    for (const std::string& line : slcan.lines()) {
        std::printf(" %s", escaped(line).c_str());
    }
    std::printf("\nframes");
    for (const std::string& frame : slcan.frames()) {
        std::printf(" %s", escaped(frame).c_str());
    }
    std::printf("\nchannel %s ", slcan.is_open() ? "open" : "closed");
    if (slcan.bitrate_code() < 0) {
        std::printf("none\n");
    } else {
        std::printf("S%d\n", slcan.bitrate_code());
    }
}

void print_report(const std::string& received, const Port& port, const termios& initial, bool slcan)
{
    std::printf("received");
    for (const char byte : received) {
        std::printf(" %02x", static_cast<unsigned char>(byte));
    }
    std::printf("\n");
    print_line_settings(stdout, "initial", &initial);
    print_line_settings(stdout, "settings", &port.left);
    if (port.uart) {
        std::printf("heard %lu\nnoise %lu\nanswered %lu\ndropped %lu\nseen", port.heard, port.noise, port.answered,
                    port.dropped);
        for (const std::string& state : port.seen) {
            std::printf(" %s", state.c_str());
        }
        std::printf("\n");
    }
    if (slcan) {
        print_slcan(port.slcan);
    }
    std::fflush(stdout);
}

// Whether the port ignores a query: the adapter is not yet powered up
// (--late-s), or it is unplugged (--gone-s), counted from the first byte.
bool asleep(const Port& port)
{
    const auto since = std::chrono::steady_clock::now() - *port.first_byte;
    return since < std::chrono::seconds(port.late_s) || (port.gone_s > 0 && since >= std::chrono::seconds(port.gone_s));
}

// Takes in what the scan wrote, and runs the mode on each complete query.
void take_in(Port& port, const Mode& mode, std::string& received, std::size_t& unanswered)
{
    std::array<char, 4096> chunk{};
    ssize_t count = 0;
    while (!port.hung_up && (count = read(port.line, chunk.data(), chunk.size())) > 0) {
        received.append(chunk.data(), static_cast<std::size_t>(count));
        if (!port.first_byte) {
            port.first_byte = std::chrono::steady_clock::now();
        }
        if (!line_is_right(port)) {
            // Bytes at another speed are noise, and no query begins or ends in them.
            port.noise += static_cast<unsigned long>(count);
            unanswered = 0;
            continue;
        }
        if (mode.slcan) {
            if (asleep(port)) {
                continue;
            }
            const std::size_t before = port.slcan.lines().size();
            const std::string replies =
                port.slcan.take(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
            port.heard += static_cast<unsigned long>(std::count(
                port.slcan.lines().begin() + static_cast<std::ptrdiff_t>(before), port.slcan.lines().end(), "N"));
            if (!replies.empty()) {
                send(port, replies);
            }
            continue;
        }
        for (unanswered += static_cast<std::size_t>(count); unanswered >= QUERY_SIZE && !port.hung_up;
             unanswered -= QUERY_SIZE) {
            ++port.heard;
            if (asleep(port)) {
                continue;
            }
            mode.on_query(port, std::string_view(received).substr(received.size() - unanswered, QUERY_SIZE));
        }
    }
}

// The bus side of mode slcan: one command a line on standard input. Returns
// false at its end.
bool take_commands(Port& port, std::string& pending)
{
    std::array<char, 512> chunk{};
    const ssize_t count = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (count <= 0) {
        return false;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(count));
    for (std::size_t end = 0; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        const std::optional<std::string> bytes = port.slcan.command(line);
        if (!bytes) {
            std::printf("refused %s\n", escaped_command(line).c_str());
        } else if (bytes->empty()) {
            std::printf("done %s\n", escaped_command(line).c_str());
        } else {
            send(port, *bytes);
            std::printf("sent %s\n", escaped(bytes->substr(0, bytes->size() - 1)).c_str());
        }
        std::fflush(stdout);
    }
    return true;
}

// The pty, set up as asked; the master is the line. Returns the settings it
// starts with.
termios open_pty(Port& port, const Mode& mode, bool cooked, bool uart)
{
    port.pty.emplace();
    if (!port.pty->error().empty()) {
        std::fprintf(stderr, "adapter-sim: %s\n", port.pty->error().c_str());
        std::exit(2);
    }
    port.line = port.pty->master();
    termios initial{};
    tcgetattr(port.pty->slave(), &initial);
    if (cooked) {
        initial = cooked_line(initial);
        if (tcsetattr(port.pty->slave(), TCSANOW, &initial) != 0) {
            fail("tcsetattr");
        }
    }
    tcgetattr(port.pty->slave(), &initial);

    if (mode.reply_waiting && !uart) {
        send(port, REPLY);
        if (!wait_until_queued(port.pty->slave(), REPLY.size())) {
            std::fprintf(stderr, "adapter-sim: queued reply did not reach the port\n");
            std::exit(2);
        }
    }
    const int lock = 1;
    if (mode.locked && ioctl(port.pty->master(), TIOCSPTLCK, &lock) != 0) {
        fail("TIOCSPTLCK");
    }
    std::printf("slave %s\n", port.pty->slave_path().c_str());
    std::fflush(stdout);
    return initial;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    const Mode& mode = *options.mode;

    sigset_t stop{};
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stop_fd < 0) {
        fail("signalfd");
    }

    Port port;
    port.delay_us = options.delay_us;
    port.late_s = options.late_s >= 0 ? options.late_s : mode.late_s;
    port.gone_s = options.gone_s;
    port.uart = options.uart;
    const termios initial = open_pty(port, mode, options.cooked, options.uart);

    std::string received;
    std::size_t unanswered = 0; // bytes of a query not yet complete
    // On a UART the waiting reply leaves once the line is right: nothing
    // tells of a change of speed, so the line is looked at every few ms.
    bool reply_due = mode.reply_waiting && options.uart;
    constexpr int LOOK_MS = 2;
    bool commands_open = mode.slcan;
    std::string commands;
    for (bool stopping = false; !stopping;) {
        const bool flooding = mode.floods && !port.hung_up;
        std::array<pollfd, 3> ready{{{stop_fd, POLLIN, 0},
                                     {port.hung_up ? -1 : port.line, POLLIN, 0},
                                     {commands_open ? STDIN_FILENO : -1, POLLIN, 0}}};
        if (poll(ready.data(), ready.size(), flooding ? 0 : reply_due ? LOOK_MS : -1) < 0 && errno != EINTR) {
            fail("poll");
        }
        stopping = (ready[0].revents & POLLIN) != 0;
        if (ready[2].revents != 0) {
            commands_open = take_commands(port, commands);
        }
        if (reply_due && line_is_right(port)) {
            send(port, REPLY);
            reply_due = false;
        }
        // Take in everything that is waiting; on a stop, this is the last look.
        take_in(port, mode, received, unanswered);
        if (flooding) {
            send(port, JUNK);
            usleep(50);
        }
    }

    if (!port.hung_up) {
        tcgetattr(port.line, &port.left); // a pty master reports its slave's settings
        line_is_right(port);
    }
    print_report(received, port, initial, mode.slcan);
    return 0;
}
