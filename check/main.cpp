// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check: tells, for each port find-can-port scans, whether the
// adapter can be found there and, if not, why; opens none of them.
#include "accounts.h"
#include "look.h"
#include "report.h"
#include "verdict.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#ifndef FCP_VERSION
#define FCP_VERSION "unknown"
#endif

namespace {

constexpr std::string_view USAGE =
    "usage: find-can-port-check [--all | --json | --prometheus | --safe-to-scan | --help | --version]\n";

constexpr std::string_view HELP = "Tells why find-can-port would or would not find the CAN adapter on each\n"
                                  "port it scans, without opening any; --all gives every port its entry;\n"
                                  "--json prints it as one JSON document, --prometheus as metrics for\n"
                                  "node_exporter's textfile collector.\n"
                                  "With --safe-to-scan, only whether a scan is safe here: nothing and\n"
                                  "status 0 if it is, the reasons and status 3 if not. See\n"
                                  "find-can-port-check(1).\n";

constexpr std::array<std::string_view, 4> REPORTS{"--all", "--json", "--prometheus", "--safe-to-scan"};

// A report that did not reach its reader is a failure, not a verdict.
int finished(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "find-can-port-check: cannot write the report: %s\n", std::strerror(errno));
        return EXIT_UNWRITTEN;
    }
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view option = argc == 2 ? argv[1] : "";
    if (option == "--help") {
        std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
        std::fwrite(HELP.data(), 1, HELP.size(), stdout);
        return finished(0);
    }
    if (option == "--version") {
        std::printf("find-can-port-check %s\n", FCP_VERSION);
        return finished(0);
    }
    if (argc > 2 || (argc == 2 && std::find(REPORTS.begin(), REPORTS.end(), option) == REPORTS.end())) {
        std::fprintf(stderr, "find-can-port-check: %s: ", argc > 2 ? "one option at most" : "unknown option");
        print_escaped(stderr, argc > 2 ? argv[2] : option);
        std::fputs("\n", stderr);
        std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
        return EXIT_UNWRITTEN;
    }

    // With standard output closed, the first file opened would take its
    // place and the report would go nowhere.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) { // NOLINT(cppcoreguidelines-pro-type-vararg)
        std::fputs("find-can-port-check: cannot write the report: standard output is closed\n", stderr);
        return EXIT_UNWRITTEN;
    }

    const Roots roots;
    const Caller caller = current_caller(roots);
    Surroundings surroundings;
    const bool safety_only = option == "--safe-to-scan";
    const Devices devices =
        gather_all(roots, caller, surroundings, safety_only ? Scope::scan_safety : Scope::everything);
    const Judgement judgement = judge(devices, surroundings);
    const Report report{caller, devices, surroundings, judgement, option == "--all", FCP_VERSION, std::time(nullptr)};
    if (safety_only) {
        print_hazards(stdout, report, "");
        return finished(gate_status(judgement.safety));
    }
    if (option == "--json") {
        print_json(stdout, report);
    } else if (option == "--prometheus") {
        print_prometheus(stdout, report);
    } else {
        print_report(stdout, report);
    }
    return finished(judgement.status);
}
