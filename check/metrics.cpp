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
#include "metrics.h"

#include "link.h"

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

struct Family {
    const char* name;
    const char* help;
    const char* type = "gauge";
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

// The CAN link's, only where the link unit brought one up: its name on the
// _info series, the rest unlabelled (one link a machine), and each only
// where the kernel tells it.
constexpr Family LINK_INFO{"find_can_port_link_info",
                           "The CAN interface find-can-port-link.service brought up; always 1."};
constexpr Family LINK_UP{
    "find_can_port_link_up",
    "1 if the CAN interface is up and carries frames, 0 if it is down, has no carrier or is gone."};
constexpr Family LINK_STATE{"find_can_port_link_state",
                            "The CAN state of the interface, as the kernel tells it: 1 for the state it is in, 0 for "
                            "the others."};
constexpr Family LINK_BITRATE{"find_can_port_link_bitrate_bits_per_second", "The CAN bit rate the kernel reports."};
constexpr Family LINK_TX_ERROR_COUNT{"find_can_port_link_transmit_error_count",
                                     "The controller's transmit error counter now."};
constexpr Family LINK_RX_ERROR_COUNT{"find_can_port_link_receive_error_count",
                                     "The controller's receive error counter now."};
constexpr Family LINK_RECOVERIES{"find_can_port_link_recoveries_total",
                                 "The times find-can-port-link.service brought the link back by itself (bus-off, "
                                 "the interface gone, the adapter silent).",
                                 "counter"};
constexpr Family LINK_STATE_SINCE{"find_can_port_link_state_change_timestamp_seconds",
                                  "When find-can-port-link.service saw the interface come into the CAN state it is "
                                  "in now, in seconds since the epoch."};
constexpr Family LINK_BUS_OFFS_SEEN{"find_can_port_link_bus_off_seen_total",
                                    "The bus-offs find-can-port-link.service saw, counted on across its reattaches "
                                    "(the interface's own count begins again with each).",
                                    "counter"};
constexpr Family LINK_LAST_BUS_OFF{"find_can_port_link_last_bus_off_timestamp_seconds",
                                   "When find-can-port-link.service saw the last bus-off, in seconds since the epoch."};
struct Counter {
    Family family;
    std::uint64_t LinkStats::*stat;
    std::uint32_t CanCounters::*can;
};
constexpr std::array<Counter, 12> LINK_COUNTERS{{
    {{"find_can_port_link_receive_frames_total", "CAN frames received.", "counter"}, &LinkStats::rx_frames, nullptr},
    {{"find_can_port_link_transmit_frames_total", "CAN frames sent.", "counter"}, &LinkStats::tx_frames, nullptr},
    {{"find_can_port_link_receive_bytes_total", "Bytes of CAN data received.", "counter"},
     &LinkStats::rx_bytes,
     nullptr},
    {{"find_can_port_link_transmit_bytes_total", "Bytes of CAN data sent.", "counter"}, &LinkStats::tx_bytes, nullptr},
    {{"find_can_port_link_receive_errors_total", "Errors receiving.", "counter"}, &LinkStats::rx_errors, nullptr},
    {{"find_can_port_link_transmit_errors_total", "Errors sending.", "counter"}, &LinkStats::tx_errors, nullptr},
    {{"find_can_port_link_bus_errors_total", "CAN bus errors.", "counter"}, nullptr, &CanCounters::bus_error},
    {{"find_can_port_link_error_warning_total", "Changes to the error-warning state.", "counter"},
     nullptr,
     &CanCounters::error_warning},
    {{"find_can_port_link_error_passive_total", "Changes to the error-passive state.", "counter"},
     nullptr,
     &CanCounters::error_passive},
    {{"find_can_port_link_bus_off_total", "Changes to the bus-off state.", "counter"}, nullptr, &CanCounters::bus_off},
    {{"find_can_port_link_arbitration_lost_total", "Arbitrations lost.", "counter"},
     nullptr,
     &CanCounters::arbitration_lost},
    {{"find_can_port_link_restarts_total", "Restarts of the CAN controller.", "counter"},
     nullptr,
     &CanCounters::restarts},
}};

void family(std::FILE* out, const Family& family)
{
    std::fprintf(out, "# HELP %s %s\n# TYPE %s %s\n", family.name, family.help, family.name, family.type);
}

// One label's value, within its double quotes.
void label_value(std::FILE* out, std::string_view text)
{
    for (const char byte : text) {
        const std::array<char, 5> escaped = shown(static_cast<unsigned char>(byte));
        for (const char character : std::string_view(escaped.data())) {
            if (character == '\\' || character == '"') {
                std::fputc('\\', out);
            }
            std::fputc(character, out);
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

void link(std::FILE* out, const LinkFacts& link)
{
    if (link.presence == LinkPresence::none || link.presence == LinkPresence::unreadable) {
        return;
    }
    family(out, LINK_INFO);
    std::fprintf(out, "%s{interface=\"", LINK_INFO.name);
    label_value(out, link.name.view());
    std::fputs("\"} 1\n", out);
    if (link.presence == LinkPresence::unanswered) {
        return; // neither up nor down: not known
    }
    family(out, LINK_UP);
    const bool present = link.presence == LinkPresence::present;
    std::fprintf(out, "%s %d\n", LINK_UP.name, present && link.up && link.running ? 1 : 0);
    if (link.state_known) {
        family(out, LINK_STATE);
        for (std::size_t state = 0; state < CAN_STATE_COUNT; ++state) {
            std::fprintf(out, "%s{state=\"%s\"} %d\n", LINK_STATE.name, CAN_STATE_CODES.at(state).data(),
                         state == static_cast<std::size_t>(link.state) ? 1 : 0);
        }
    }
    if (link.bitrate_known) {
        family(out, LINK_BITRATE);
        std::fprintf(out, "%s %" PRIu32 "\n", LINK_BITRATE.name, link.bitrate);
    }
    for (const Counter& counter : LINK_COUNTERS) {
        const bool known = counter.stat != nullptr ? link.stats_known : link.counters_known;
        if (known) {
            family(out, counter.family);
            const std::uint64_t value =
                counter.stat != nullptr ? link.stats.*counter.stat : std::uint64_t{link.counters.*counter.can};
            std::fprintf(out, "%s %" PRIu64 "\n", counter.family.name, value);
        }
    }
    if (link.recoveries.known()) {
        family(out, LINK_RECOVERIES);
        std::fprintf(out, "%s %" PRId64 "\n", LINK_RECOVERIES.name, link.recoveries.value);
    }
    for (const auto& [series, reading] : {std::pair<const Family&, const Reading&>{LINK_STATE_SINCE, link.state_since},
                                          {LINK_BUS_OFFS_SEEN, link.bus_offs},
                                          {LINK_LAST_BUS_OFF, link.last_bus_off}}) {
        if (reading.known()) {
            family(out, series);
            std::fprintf(out, "%s %" PRId64 "\n", series.name, reading.value);
        }
    }
    if (link.berr_known) {
        family(out, LINK_TX_ERROR_COUNT);
        std::fprintf(out, "%s %u\n", LINK_TX_ERROR_COUNT.name, unsigned{link.tx_error_count});
        family(out, LINK_RX_ERROR_COUNT);
        std::fprintf(out, "%s %u\n", LINK_RX_ERROR_COUNT.name, unsigned{link.rx_error_count});
    }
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
    if (report.link != nullptr) {
        link(out, *report.link);
    }
}
