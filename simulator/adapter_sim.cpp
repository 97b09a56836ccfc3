// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// adapter-sim: plays one serial port for the sandbox and the tests.
//
// It holds the master side of a pseudo-terminal (and keeps the slave open, so
// the port never hangs up between the scan's opens) and answers what the scan
// writes to the slave. Every five bytes received count as one query.
//
//   adapter-sim MODE [--delay-us N] [--line raw|cooked]
//
//   adapter    answers each query with "0x1234\r", N microseconds after it
//   queued     the same, with one reply already waiting before the scan starts
//   standing   one reply waiting before the scan starts, and after each query
//              the port's input replaced by a fresh reply: every run of a
//              benchmark finds exactly one reply waiting
//   silent     answers nothing
//   echo       sends each query back, then the reply, in one write
//   capital-x  answers "0X1234\r"
//   flood      sends junk all the time
//   hangup     closes the master after the first query
//
// --line cooked leaves the port at 9600 baud with RTS/CTS, canonical input,
// echo, output processing and IXON/IXOFF/IXANY, as a port never set up by the
// tool might be; the default is a raw line.
//
// Once ready it prints "slave <path>". On SIGTERM or SIGINT it takes in what
// is still waiting, prints "received <hex bytes>", "initial ..." (the line
// settings it started the port with) and "settings ..." (those left on it),
// and exits.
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
#include <utility>

#include <fcntl.h>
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

enum class Mode { adapter, queued, standing, silent, echo, capital_x, flood, hangup };

constexpr std::array<std::pair<std::string_view, Mode>, 8> MODES{{
    {"adapter", Mode::adapter},
    {"queued", Mode::queued},
    {"standing", Mode::standing},
    {"silent", Mode::silent},
    {"echo", Mode::echo},
    {"capital-x", Mode::capital_x},
    {"flood", Mode::flood},
    {"hangup", Mode::hangup},
}};

struct Options {
    Mode mode = Mode::adapter;
    long delay_us = 0;
    bool cooked = false;
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "adapter-sim: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: adapter-sim adapter|queued|standing|silent|echo|capital-x|flood|hangup "
                         "[--delay-us N] [--line raw|cooked]\n");
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    if (argc < 2) {
        usage();
    }
    Options options;
    const auto named =
        std::find_if(MODES.begin(), MODES.end(), [&](const auto& mode) { return mode.first == argv[1]; });
    if (named == MODES.end()) {
        usage();
    }
    options.mode = named->second;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string_view value = argv[i + 1];
        if (option == "--delay-us") {
            options.delay_us = std::atol(argv[i + 1]);
        } else if (option == "--line" && (value == "raw" || value == "cooked")) {
            options.cooked = value == "cooked";
        } else {
            usage();
        }
    }
    if (argc % 2 != 0) {
        usage();
    }
    return options;
}

void set_line(int slave, bool cooked)
{
    termios line{};
    if (tcgetattr(slave, &line) != 0) {
        fail("tcgetattr");
    }
    cfmakeraw(&line);
    if (cooked) {
        cfsetospeed(&line, B9600);
        cfsetispeed(&line, B9600);
        line.c_iflag |= ICRNL | IXON | IXOFF | IXANY;
        line.c_lflag |= ISIG | ICANON | ECHO | ECHOE | IEXTEN;
        line.c_oflag |= OPOST | ONLCR;
        line.c_cflag |= CRTSCTS | HUPCL;
        line.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
        line.c_cc[VMIN] = 0;
        line.c_cc[VTIME] = 5;
    }
    if (tcsetattr(slave, TCSANOW, &line) != 0) {
        fail("tcsetattr");
    }
}

void send(int master, std::string_view bytes)
{
    // The master is non-blocking; a full queue drops what does not fit, as a
    // line with nobody reading would.
    [[maybe_unused]] const ssize_t sent = write(master, bytes.data(), bytes.size());
}

// Waits without sleeping, so the reply leaves as close to the delay as the
// scheduler allows.
void spin_for(long microseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

void wait_until_queued(int slave, std::size_t count)
{
    for (int tries = 0; tries < 1000; ++tries) {
        int queued = 0;
        if (ioctl(slave, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) >= count) {
            return;
        }
        usleep(1000);
    }
    std::fprintf(stderr, "adapter-sim: queued reply did not reach the port\n");
    std::exit(2);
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

void print_report(const std::string& received, const termios& initial, const termios& line)
{
    std::printf("received");
    for (const char byte : received) {
        std::printf(" %02x", static_cast<unsigned char>(byte));
    }
    std::printf("\n");
    print_settings("initial", initial);
    print_settings("settings", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);

    sigset_t stop{};
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || stop_fd < 0) {
        fail("pseudo-terminal");
    }
    const std::string slave_path = ptsname(master);
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        fail("open slave");
    }
    set_line(slave, options.cooked);
    termios initial{};
    tcgetattr(slave, &initial);

    if (options.mode == Mode::queued || options.mode == Mode::standing) {
        send(master, REPLY);
        wait_until_queued(slave, REPLY.size());
    }
    std::printf("slave %s\n", slave_path.c_str());
    std::fflush(stdout);

    std::string received;
    std::size_t unanswered = 0; // bytes of a query not yet complete
    termios line{};
    bool hung_up = false;

    for (;;) {
        std::array<pollfd, 2> ready{{{stop_fd, POLLIN, 0}, {hung_up ? -1 : master, POLLIN, 0}}};
        const int timeout_ms = options.mode == Mode::flood && !hung_up ? 0 : -1;
        if (poll(ready.data(), ready.size(), timeout_ms) < 0 && errno != EINTR) {
            fail("poll");
        }
        const bool stopping = (ready[0].revents & POLLIN) != 0;

        // Take in everything that is waiting; on a stop, this is the last look.
        std::array<char, 4096> chunk{};
        ssize_t count = 0;
        while (!hung_up && (count = read(master, chunk.data(), chunk.size())) > 0) {
            received.append(chunk.data(), static_cast<std::size_t>(count));
            for (unanswered += static_cast<std::size_t>(count); unanswered >= QUERY_SIZE; unanswered -= QUERY_SIZE) {
                const std::string query = received.substr(received.size() - unanswered, QUERY_SIZE);
                switch (options.mode) {
                case Mode::adapter:
                case Mode::queued:
                    spin_for(options.delay_us);
                    send(master, REPLY);
                    break;
                case Mode::standing:
                    tcflush(slave, TCIFLUSH);
                    send(master, REPLY);
                    break;
                case Mode::echo: send(master, query + std::string(REPLY)); break;
                case Mode::capital_x: send(master, CAPITAL_REPLY); break;
                case Mode::hangup:
                    tcgetattr(master, &line);
                    close(slave);
                    close(master);
                    hung_up = true;
                    break;
                case Mode::silent:
                case Mode::flood: break;
                }
                if (hung_up) {
                    break;
                }
            }
        }
        if (options.mode == Mode::flood && !hung_up) {
            send(master, JUNK);
            usleep(50);
        }
        if (stopping) {
            break;
        }
    }

    if (!hung_up) {
        tcgetattr(master, &line); // a pty master reports its slave's settings
    }
    print_report(received, initial, line);
    return 0;
}
