// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check: tells, for each port find-can-port scans, whether the
// adapter can be found there and, if not, why; opens none of them.
//
// The command line is the package's one convention, as getopt_long parses
// it: --opt=value and --opt value, -- ends the options, one wording for each
// error, the usage on standard error and status 2. getopt_long's own
// messages are off (opterr) and printed here, so every program of the
// package words them alike and prints what the user typed escaped.
#include "accounts.h"
#include "json.h"
#include "look.h"
#include "metrics.h"
#include "report.h"
#include "verdict.h"
#include "words.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#ifndef FCP_VERSION
// Stands in when the build defines no version. It has to be a string literal, since --version
// prints it through %s and the report carries it too.
#define FCP_VERSION "unknown"
#endif

namespace {

constexpr std::string_view USAGE = "usage: find-can-port-check [--all] [--json | --prometheus | --safe-to-scan]\n"
                                   "       find-can-port-check --help | --version\n";

constexpr std::string_view HELP = "Tells why find-can-port would or would not find the CAN adapter on each\n"
                                  "port it scans, without opening any. See find-can-port-check(1).\n"
                                  "\n"
                                  "  --all           give every port its entry, the absent ones too\n"
                                  "                  (the JSON and the metrics have every port already)\n"
                                  "  --json          the report as one JSON document\n"
                                  "  --prometheus    the answer as metrics for node_exporter's textfile collector\n"
                                  "  --safe-to-scan  only whether a scan is safe here: nothing if it is,\n"
                                  "                  one line for each reason if not\n"
                                  "  -h, --help      this help\n"
                                  "  --version       the version\n"
                                  "\n"
                                  "Exit status:\n"
                                  "  0  a port can carry the adapter and a scan is safe here (--safe-to-scan:\n"
                                  "     a scan is safe; --prometheus: the metrics were written)\n"
                                  "  1  no port can carry the adapter\n"
                                  "  2  a usage error, or the report could not be written\n"
                                  "  3  a scan is not safe here: a console or a login prompt on a port\n"
                                  "  4  whether a scan is safe cannot be told: what decides it could not be read\n";

// What the check prints.
enum class Form : std::uint8_t { text, json, prometheus, safe_to_scan };

// What an option does: choose a form, ask for every port's entry, or answer
// at once with the help or the version.
enum class Effect : std::uint8_t { form, every_port, help, version };

// Options that share a bit of `excludes` cannot be given together.
constexpr unsigned ONE_FORM = 1U;      // one form of the report at most
constexpr unsigned ENTRIES = 1U << 1U; // --all asks for entries, which only some forms have

struct OptionRow {
    const char* name;
    Effect effect;
    Form form;
    unsigned excludes;
};

constexpr std::array<OptionRow, 6> OPTIONS{{
    {"all", Effect::every_port, Form::text, ENTRIES},
    {"json", Effect::form, Form::json, ONE_FORM},
    {"prometheus", Effect::form, Form::prometheus, ONE_FORM},
    {"safe-to-scan", Effect::form, Form::safe_to_scan, ONE_FORM | ENTRIES},
    {"help", Effect::help, Form::text, 0},
    {"version", Effect::version, Form::text, 0},
}};

// getopt_long returns FIRST_KEY + a row's index for a long option, 'h' for
// -h, and on an error puts the same key in optopt.
constexpr int FIRST_KEY = 256;
constexpr std::size_t HELP_ROW = 4;
static_assert(OPTIONS.at(HELP_ROW).effect == Effect::help);

constexpr std::array<option, OPTIONS.size() + 1> long_options()
{
    std::array<option, OPTIONS.size() + 1> options{};
    for (std::size_t i = 0; i < OPTIONS.size(); ++i) {
        options.at(i) = {OPTIONS.at(i).name, no_argument, nullptr, FIRST_KEY + static_cast<int>(i)};
    }
    return options;
}
constexpr std::array<option, OPTIONS.size() + 1> LONG_OPTIONS = long_options();

// What the command line asks for.
struct Request {
    Form form = Form::text;
    bool every_port = false;
};

// "find-can-port-check: BEFORE 'ARGUMENT'AFTER", then the usage: status 2.
// What the user typed is printed escaped.
int usage_error(const char* before, std::string_view argument, const char* after)
{
    std::fprintf(stderr, "find-can-port-check: %s'", before);
    print_escaped(stderr, argument);
    std::fprintf(stderr, "'%s\n", after);
    std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
    return EXIT_UNWRITTEN;
}

// A report that did not reach its reader is a failure, not a verdict.
int finished(int status)
{
    // Output is buffered, so a full disk may show only when it is flushed. ferror also catches a
    // write that failed earlier, which a later successful flush would not report.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "find-can-port-check: cannot write the report: %s\n", std::strerror(errno));
        return EXIT_UNWRITTEN;
    }
    return status;
}

// The error getopt_long returned '?' for.
int refused(char** argv)
{
    if (optopt >= FIRST_KEY) {
        const std::string_view name = OPTIONS.at(static_cast<std::size_t>(optopt - FIRST_KEY)).name;
        std::array<char, 32> option{};
        std::snprintf(option.data(), option.size(), "--%.*s", static_cast<int>(name.size()), name.data());
        return usage_error("option ", option.data(), " doesn't allow an argument");
    }
    if (optopt != 0) {
        const std::array<char, 3> option{'-', static_cast<char>(optopt), '\0'};
        return usage_error("unrecognized option ", option.data(), "");
    }
    // An unknown long option: optind has passed it.
    return usage_error("unrecognized option ", argv[optind - 1], "");
}

// The options one by one, as given; -1 to go on with `request`, else the
// status to exit with.
int parse(int argc, char** argv, Request& request)
{
    opterr = 0;
    unsigned given = 0; // bit n: OPTIONS[n]
    for (;;) {
        const int key = getopt_long(argc, argv, "h", LONG_OPTIONS.data(), nullptr);
        if (key == -1) {
            break;
        }
        if (key == '?') {
            return refused(argv);
        }
        const std::size_t index = key == 'h' ? HELP_ROW : static_cast<std::size_t>(key - FIRST_KEY);
        const OptionRow& row = OPTIONS.at(index);
        // As every command of the package takes them: whole names only (getopt_long would take --js
        // for --json), each option once.
        const std::string_view word = argv[optind - 1];
        if (key != 'h' && !(word.starts_with("--") && word.substr(2) == row.name)) {
            return usage_error("unrecognized option ", word, "");
        }
        if ((given & (1U << index)) != 0) {
            return usage_error("option ", key == 'h' ? std::string_view("-h") : word, " given twice");
        }
        for (std::size_t other = 0; other < OPTIONS.size(); ++other) {
            if ((given & (1U << other)) != 0 && other != index && (OPTIONS.at(other).excludes & row.excludes) != 0) {
                std::fprintf(stderr, "find-can-port-check: options '--%s' and '--%s' cannot be combined\n",
                             OPTIONS.at(other).name, row.name);
                std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
                return EXIT_UNWRITTEN;
            }
        }
        given |= 1U << index;
        switch (row.effect) {
        case Effect::form: request.form = row.form; break;
        case Effect::every_port: request.every_port = true; break;
        case Effect::help:
            std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
            std::fwrite(HELP.data(), 1, HELP.size(), stdout);
            return finished(0);
        case Effect::version: std::printf("find-can-port-check %s\n", FCP_VERSION); return finished(0);
        }
    }
    if (optind < argc) {
        return usage_error("unexpected argument ", argv[optind], "");
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    Request request;
    const int parsed = parse(argc, argv, request);
    if (parsed >= 0) {
        return parsed;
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
    const bool safety_only = request.form == Form::safe_to_scan;
    const Devices devices =
        gather_all(roots, caller, surroundings, safety_only ? Scope::scan_safety : Scope::everything);
    const Judgement judgement = judge(devices, surroundings);
    const LinkFacts link = safety_only ? LinkFacts{} : read_link(roots);
    const Report report{caller, devices, surroundings, judgement, request.every_port, FCP_VERSION, std::time(nullptr),
                        &link};
    switch (request.form) {
    case Form::safe_to_scan: print_hazards(stdout, report, ""); return finished(gate_status(judgement.safety));
    case Form::json: print_json(stdout, report); return finished(judgement.status);
    // The metrics carry the answer; their status says only that they were written.
    case Form::prometheus: print_prometheus(stdout, report); return finished(EXIT_CAN);
    case Form::text: break;
    }
    print_report(stdout, report);
    return finished(judgement.status);
}
