// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check: tells, for each port find-can-port scans, whether the
// adapter can be found there and, if not, why; opens none of them.
#include "facts.h"
#include "report.h"
#include "verdict.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#ifndef FCP_VERSION
#define FCP_VERSION "unknown"
#endif

namespace {

constexpr std::string_view USAGE = "usage: find-can-port-check [--help | --version]\n";

constexpr std::string_view HELP = "Looks at /dev/ttyS0 to /dev/ttyS8, the ports find-can-port scans, without\n"
                                  "opening any of them, and tells for each whether the CAN adapter can be found\n"
                                  "there and, if not, every reason: no device node, no UART behind it, a clock\n"
                                  "too slow for 2000000 baud or one that makes it only approximately, the\n"
                                  "system console, a program that holds it open or has locked it, or a\n"
                                  "permission you lack. Safe on any machine: it writes to no port.\n"
                                  "\n"
                                  "Exit status: 0 when at least one port can carry the adapter, 1 when none\n"
                                  "can, 2 for a usage error or a report that could not be written. See\n"
                                  "find-can-port-check(1).\n";

// A report that did not reach its reader is a failure, not a verdict.
int finished(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "find-can-port-check: cannot write the report: %s\n", std::strerror(errno));
        return 2;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
        std::fwrite(HELP.data(), 1, HELP.size(), stdout);
        return finished(0);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("find-can-port-check %s\n", FCP_VERSION);
        return finished(0);
    }
    if (argc != 1) {
        std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
        return 2;
    }

    // With standard output closed, the first file opened would take its
    // place and the report would go nowhere.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) { // NOLINT(cppcoreguidelines-pro-type-vararg)
        std::fputs("find-can-port-check: cannot write the report: standard output is closed\n", stderr);
        return 2;
    }

    const Roots roots;
    const Caller caller = current_caller(roots);
    const bool hidepid = proc_hides_processes(roots);
    std::array<PortFacts, CHECK_PORT_COUNT> ports{};
    for (int index = 0; index < CHECK_PORT_COUNT; ++index) {
        ports.at(static_cast<std::size_t>(index)) = gather(roots, caller, index, hidepid);
    }
    const int hidden = find_holders(roots, ports);
    std::array<Assessment, CHECK_PORT_COUNT> assessments{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        assessments.at(i) = assess(ports.at(i));
        print_port(stdout, ports.at(i), assessments.at(i));
    }
    return finished(print_summary(stdout, assessments, hidden, hidepid));
}
