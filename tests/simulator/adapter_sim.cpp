// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// adapter-sim: plays one serial port for the sandbox and the tests.
//
// It holds the master side of a pseudo-terminal (and keeps the slave open, so
// the port never hangs up between the scan's opens) and answers what the scan
// writes to the slave. Every five bytes received count as one query; what the
// port does with each is its mode's, from MODES below.
//
//   adapter-sim MODE [--delay-us N] [--line raw|cooked]
//   adapter-sim --modes          the modes' names, one a line
//
// --line cooked starts the port as the cooked line of the test support (9600
// baud 7E2, RTS/CTS, canonical input, echo, output processing, software flow
// control), as a port never set up by the tool might be; the default is raw.
//
// Once ready it prints "slave <path>". On SIGTERM or SIGINT it takes in what
// is still waiting, prints "received <hex bytes>", "initial ..." (the line
// settings it started the port with) and "settings ..." (those left on it),
// and exits.
#include "cooked_line.h"
#include "pty_pair.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::string_view REPLY = "0x1234\r";
constexpr std::string_view CAPITAL_REPLY = "0X1234\r";
constexpr std::string_view JUNK = "junk?junk!";
constexpr std::size_t QUERY_SIZE = 5;

// The simulated port: its pty, how late it answers, and what was left on it
// when it hung up.
struct Port {
    PtyPair pty;
    long delay_us = 0;
    bool hung_up = false;
    termios left{};
};

void send(const Port& port, std::string_view bytes)
{
    // The master is non-blocking; a full queue drops what does not fit, as a
    // line with nobody reading would.
    [[maybe_unused]] const ssize_t sent = write(port.pty.master(), bytes.data(), bytes.size());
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

void hang_up(Port& port, std::string_view /*query*/)
{
    tcgetattr(port.pty.master(), &port.left);
    port.pty.hang_up();
    port.hung_up = true;
}

struct Mode {
    std::string_view name;
    std::string_view summary;
    void (*on_query)(Port&, std::string_view query);
    bool reply_waiting;  // one reply queued before the scan starts
    bool floods;         // junk sent all the time besides
    bool locked = false; // the pty locked again once ready: opening the port fails with EIO
};

constexpr std::array MODES{
    Mode{"adapter", "answers each query with \"0x1234\\r\", --delay-us after it", answer, false, false},
    Mode{"queued", "the same, with one reply already waiting before the scan starts", answer, true, false},
    Mode{"silent", "answers nothing", ignore, false, false},
    Mode{"echo", "sends each query back, then the reply, in one write", echo_then_answer, false, false},
    Mode{"capital-x", "answers \"0X1234\\r\"", answer_capital_x, false, false},
    Mode{"flood", "sends junk all the time", ignore, false, true},
    Mode{"hangup", "closes the port after the first query", hang_up, false, false},
    Mode{"locked", "cannot be opened: the pty is locked, so an open fails with EIO", ignore, false, false, true},
};

struct Options {
    const Mode* mode = nullptr;
    long delay_us = 0;
    bool cooked = false;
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
    std::fprintf(stderr, "usage: adapter-sim MODE [--delay-us N] [--line raw|cooked]\n       adapter-sim --modes\n");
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
        } else if (option == "--line" && (value == "raw" || value == "cooked")) {
            options.cooked = value == "cooked";
        } else {
            usage(option);
        }
    }
    return options;
}

unsigned long baud(speed_t speed)
{
    switch (speed) {
    case B9600: return 9600;
    case B38400: return 38400;
    case B115200: return 115200;
    case B2000000: return 2000000;
    default: return speed; // unnamed here: the raw speed code
    }
}

void print_settings(const char* label, const termios& line)
{
    std::printf("%s ispeed=%lu ospeed=%lu iflag=%#x oflag=%#x cflag=%#x lflag=%#x vmin=%u vtime=%u\n", label,
                baud(cfgetispeed(&line)), baud(cfgetospeed(&line)), line.c_iflag, line.c_oflag, line.c_cflag,
                line.c_lflag, line.c_cc[VMIN], line.c_cc[VTIME]);
}

void print_report(const std::string& received, const termios& initial, const termios& left)
{
    std::printf("received");
    for (const char byte : received) {
        std::printf(" %02x", static_cast<unsigned char>(byte));
    }
    std::printf("\n");
    print_settings("initial", initial);
    print_settings("settings", left);
    std::fflush(stdout);
}

// Takes in what the scan wrote, and runs the mode on each complete query.
void take_in(Port& port, const Mode& mode, std::string& received, std::size_t& unanswered)
{
    std::array<char, 4096> chunk{};
    ssize_t count = 0;
    while (!port.hung_up && (count = read(port.pty.master(), chunk.data(), chunk.size())) > 0) {
        received.append(chunk.data(), static_cast<std::size_t>(count));
        for (unanswered += static_cast<std::size_t>(count); unanswered >= QUERY_SIZE && !port.hung_up;
             unanswered -= QUERY_SIZE) {
            mode.on_query(port, std::string_view(received).substr(received.size() - unanswered, QUERY_SIZE));
        }
    }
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
    if (!port.pty.error().empty()) {
        std::fprintf(stderr, "adapter-sim: %s\n", port.pty.error().c_str());
        return 2;
    }
    termios initial{};
    tcgetattr(port.pty.slave(), &initial);
    if (options.cooked) {
        initial = cooked_line(initial);
        if (tcsetattr(port.pty.slave(), TCSANOW, &initial) != 0) {
            fail("tcsetattr");
        }
    }
    tcgetattr(port.pty.slave(), &initial);

    if (mode.reply_waiting) {
        send(port, REPLY);
        if (!wait_until_queued(port.pty.slave(), REPLY.size())) {
            std::fprintf(stderr, "adapter-sim: queued reply did not reach the port\n");
            return 2;
        }
    }
    const int lock = 1;
    if (mode.locked && ioctl(port.pty.master(), TIOCSPTLCK, &lock) != 0) {
        fail("TIOCSPTLCK");
    }
    std::printf("slave %s\n", port.pty.slave_path().c_str());
    std::fflush(stdout);

    std::string received;
    std::size_t unanswered = 0; // bytes of a query not yet complete
    for (bool stopping = false; !stopping;) {
        const bool flooding = mode.floods && !port.hung_up;
        std::array<pollfd, 2> ready{{{stop_fd, POLLIN, 0}, {port.hung_up ? -1 : port.pty.master(), POLLIN, 0}}};
        if (poll(ready.data(), ready.size(), flooding ? 0 : -1) < 0 && errno != EINTR) {
            fail("poll");
        }
        stopping = (ready[0].revents & POLLIN) != 0;
        // Take in everything that is waiting; on a stop, this is the last look.
        take_in(port, mode, received, unanswered);
        if (flooding) {
            send(port, JUNK);
            usleep(50);
        }
    }

    if (!port.hung_up) {
        tcgetattr(port.pty.master(), &port.left); // a pty master reports its slave's settings
    }
    print_report(received, initial, port.left);
    return 0;
}
