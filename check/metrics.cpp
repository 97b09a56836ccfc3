// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The answer as Prometheus metrics, in the text format node_exporter's
// textfile collector reads, from the same judgement as the text and the
// JSON: nothing here judges. The names follow Prometheus's rules: the
// package's prefix, base units (seconds), a gauge of 0 or 1 for a yes or no,
// an _info gauge of value 1 whose labels carry the words. A port is one
// series, so a fleet's series stay bounded: nine a machine.
//
// A label value is written as the text report prints a name (a backslash
// as \\, every byte outside printable ASCII as \xHH), and that in the
// format's own escapes (a backslash, a double quote, a newline): no bytes
// of a file can end a label, begin a series, break the UTF-8 the format
// wants or reach a terminal raw.
#include "report.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

struct Family {
    const char* name;
    const char* help;
};

constexpr Family CHECK_INFO{"find_can_port_check_info", "The find-can-port-check that wrote these metrics; always 1."};
constexpr Family LAST_RUN{"find_can_port_last_run_timestamp_seconds",
                          "When find-can-port-check looked, in seconds since the epoch."};
constexpr Family SCAN_SAFE{"find_can_port_scan_safe",
                           "1 if a scan is safe here, 0 if a console or a login prompt is on one of /dev/ttyS0 to "
                           "/dev/ttyS8 (find-can-port-path does not scan then)."};
constexpr Family PORT_USABLE{"find_can_port_port_usable",
                             "Per port find-can-port scans: 1 if the adapter can (verdict can) or may (may) be found "
                             "there, 0 if it cannot; reason is the code the verdict rests on, empty for can."};
constexpr Family ADAPTER_FOUND{"find_can_port_adapter_found",
                               "1 if /run/can-port names the port the boot's scan found the adapter on, else 0."};
constexpr Family ADAPTER_INFO{"find_can_port_adapter_info",
                              "The port the boot's scan found the adapter on, from /run/can-port; always 1."};

void family(std::FILE* out, const Family& family)
{
    std::fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", family.name, family.help, family.name);
}

// One label's value, within its double quotes.
void label_value(std::FILE* out, std::string_view text)
{
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        if (code == '\\') {
            std::fputs(R"(\\\\)", out); // the report's \\, each backslash escaped
        } else if (code == '"') {
            std::fputs("\\\"", out);
        } else if (code >= 0x20 && code < 0x7f) {
            std::fputc(code, out);
        } else {
            std::fprintf(out, "\\\\x%02x", code); // a newline too: \x0a, as the report has it
        }
    }
}

void port(std::FILE* out, const PortFacts& facts, const Assessment& assessment)
{
    const Reason reason = leading_reason(assessment);
    std::fprintf(out, "%s{port=\"/dev/", PORT_USABLE.name);
    label_value(out, facts.name.view());
    std::fputs("\",verdict=\"", out);
    label_value(out, VERDICTS.at(static_cast<std::size_t>(assessment.verdict)).code);
    std::fputs("\",reason=\"", out);
    label_value(out, reason == Reason::count ? "" : row_of(reason).code);
    std::fprintf(out, "\"} %d\n", assessment.verdict == Verdict::cannot ? 0 : 1);
}

} // namespace

void print_prometheus(std::FILE* out, const Report& report)
{
    family(out, CHECK_INFO);
    std::fprintf(out, "%s{version=\"", CHECK_INFO.name);
    label_value(out, report.version);
    std::fputs("\"} 1\n", out);

    family(out, LAST_RUN);
    std::fprintf(out, "%s %" PRId64 "\n", LAST_RUN.name, report.time);

    family(out, SCAN_SAFE);
    std::fprintf(out, "%s %d\n", SCAN_SAFE.name, report.judgement.safety.safe() ? 1 : 0);

    family(out, PORT_USABLE);
    for (std::size_t i = 0; i < PORT_COUNT; ++i) {
        port(out, report.devices.port(i), report.judgement.ports.at(i));
    }

    const Reading& found = report.surroundings.found_port;
    family(out, ADAPTER_FOUND);
    std::fprintf(out, "%s %d\n", ADAPTER_FOUND.name, found.known() ? 1 : 0);
    // Only where there is a port: an _info series stands for what exists.
    if (found.known()) {
        family(out, ADAPTER_INFO);
        std::fprintf(out, "%s{port=\"/dev/ttyS%" PRId64 "\"} 1\n", ADAPTER_INFO.name, found.value);
    }
}
