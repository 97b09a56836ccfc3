// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check --prometheus: the whole text for one machine, a table
// of machines by the series that tell them apart, and label values from
// hostile names that cannot end a label or begin a series.
#include "captured.h"
#include "check_port.h"
#include "metrics.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string metrics(const Devices& devices, const Surroundings& surroundings, std::string_view version = "1.0.0")
{
    const Caller root;
    const Judgement judgement = judge(devices, surroundings);
    const Report report{root, devices, surroundings, judgement, false, version, 1766130000};
    return captured([&](std::FILE* out) { print_prometheus(out, report); });
}

Devices good_ports()
{
    Devices devices;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = good_port(index);
    }
    return devices;
}

// A port of which nothing exists.
PortFacts absent(int index)
{
    PortFacts port;
    port.index = index;
    port.name.assign("ttyS" + std::to_string(index));
    return port;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A PC: its console on a COM port too slow for the adapter, a card's fast
// UART on ttyS1, a UART whose driver cannot be read on ttyS2, nothing more;
// the boot found the adapter on ttyS1.
TEST(Metrics, GiveTheAnswerOfAMachineAsPrometheusReadsIt)
{
    Devices devices;
    devices.port(0) = good_port(0);
    devices.port(0).uartclk.value = 1843200;
    devices.port(0).console = true;
    devices.port(1) = good_port(1);
    devices.port(2) = good_port(2);
    devices.port(2).driver_trouble = Trouble::denied;
    for (int index = 3; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = absent(index);
    }
    Surroundings surroundings;
    surroundings.found_port = {1, Trouble::none};
    EXPECT_EQ(metrics(devices, surroundings),
              "# HELP find_can_port_check_info The find-can-port-check that wrote these metrics; always 1.\n"
              "# TYPE find_can_port_check_info gauge\n"
              "find_can_port_check_info{version=\"1.0.0\"} 1\n"
              "# HELP find_can_port_last_run_timestamp_seconds When find-can-port-check looked, in seconds since the "
              "epoch.\n"
              "# TYPE find_can_port_last_run_timestamp_seconds gauge\n"
              "find_can_port_last_run_timestamp_seconds 1766130000\n"
              "# HELP find_can_port_scan_safe 1 if a scan is safe here, 0 if a console or a login prompt is on one of "
              "/dev/ttyS0 to /dev/ttyS8 (find-can-port-path does not scan then).\n"
              "# TYPE find_can_port_scan_safe gauge\n"
              "find_can_port_scan_safe 0\n"
              "# HELP find_can_port_port_usable Per port find-can-port scans: 1 if the adapter can (verdict can) or "
              "may (may) be found there, 0 if it cannot; reason is the code the verdict rests on, empty for can.\n"
              "# TYPE find_can_port_port_usable gauge\n"
              "find_can_port_port_usable{port=\"/dev/ttyS0\",verdict=\"cannot\",reason=\"too_slow\"} 0\n"
              "find_can_port_port_usable{port=\"/dev/ttyS1\",verdict=\"can\",reason=\"\"} 1\n"
              "find_can_port_port_usable{port=\"/dev/ttyS2\",verdict=\"may\",reason=\"driver_unknown\"} 1\n"
              "find_can_port_port_usable{port=\"/dev/ttyS3\",verdict=\"cannot\",reason=\"no_port\"} 0\n"
              "find_can_port_port_usable{port=\"/dev/ttyS4\",verdict=\"cannot\",reason=\"no_port\"} 0\n"
              "find_can_port_port_usable{port=\"/dev/ttyS5\",verdict=\"cannot\",reason=\"no_port\"} 0\n"
              "find_can_port_port_usable{port=\"/dev/ttyS6\",verdict=\"cannot\",reason=\"no_port\"} 0\n"
              "find_can_port_port_usable{port=\"/dev/ttyS7\",verdict=\"cannot\",reason=\"no_port\"} 0\n"
              "find_can_port_port_usable{port=\"/dev/ttyS8\",verdict=\"cannot\",reason=\"no_port\"} 0\n"
              "# HELP find_can_port_adapter_found 1 if /run/can-port names the port the boot's scan found the "
              "adapter on, else 0.\n"
              "# TYPE find_can_port_adapter_found gauge\n"
              "find_can_port_adapter_found 1\n"
              "# HELP find_can_port_adapter_info The port the boot's scan found the adapter on, from /run/can-port; "
              "always 1.\n"
              "# TYPE find_can_port_adapter_info gauge\n"
              "find_can_port_adapter_info{port=\"/dev/ttyS1\"} 1\n");
}

// A machine, and the series that tell it from the one whose ports are all
// good (each must be in the text, and each series of the same name that is
// not listed must be as on the good machine).
struct MachineCase {
    const char* name;
    void (*change)(Devices&, Surroundings&);
    std::vector<std::string> series;
};

void PrintTo(const MachineCase& row, std::ostream* out) { *out << row.name; }

class Machines : public testing::TestWithParam<MachineCase> {};

TEST_P(Machines, ShowWhatADashboardTellsThemApartBy)
{
    Devices devices = good_ports();
    Surroundings surroundings;
    GetParam().change(devices, surroundings);
    const std::vector<std::string> lines = lines_of(metrics(devices, surroundings));
    for (const std::string& series : GetParam().series) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), series), lines.end()) << series;
    }
    // One series a port, whatever its reasons; one line a series.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("find_can_port_port_usable{"); }),
              PORT_COUNT);
    const bool found = surroundings.found_port.known();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("find_can_port_adapter_info"); }),
              found ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "# TYPE find_can_port_adapter_info gauge"), found ? 1 : 0);
}

using Lines = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Table, Machines,
    testing::Values(
        MachineCase{"EveryPortGoodNothingFound", [](Devices&, Surroundings&) {},
                    Lines{"find_can_port_scan_safe 1",
                          "find_can_port_port_usable{port=\"/dev/ttyS0\",verdict=\"can\",reason=\"\"} 1",
                          "find_can_port_port_usable{port=\"/dev/ttyS8\",verdict=\"can\",reason=\"\"} 1",
                          "find_can_port_adapter_found 0"}},
        MachineCase{"AGettyEnabledMakesAScanUnsafe", [](Devices& d, Surroundings&) { d.port(4).getty_enabled = true; },
                    Lines{"find_can_port_scan_safe 0",
                          "find_can_port_port_usable{port=\"/dev/ttyS4\",verdict=\"can\",reason=\"\"} 1"}},
        // The reason a cannot rests on is the first that rules the port
        // out, not a doubt told before it.
        MachineCase{"HeldOpenAfterADoubt",
                    [](Devices& d, Surroundings&) {
                        d.port(3).driver_trouble = Trouble::missing;
                        hold(d.port(3), 900, "minicom");
                    },
                    Lines{"find_can_port_port_usable{port=\"/dev/ttyS3\",verdict=\"cannot\",reason=\"held_open\"} 0"}},
        MachineCase{"OtherPortThenDenied",
                    [](Devices& d, Surroundings&) {
                        d.port(5).tty.assign("ttyUSB0");
                        d.port(5).may_open = false;
                    },
                    Lines{"find_can_port_port_usable{port=\"/dev/ttyS5\",verdict=\"cannot\",reason=\"denied\"} 0"}},
        MachineCase{"ClockUnreadableIsAMay",
                    [](Devices& d, Surroundings&) {
                        d.port(6).uartclk = {0, Trouble::denied};
                    },
                    Lines{"find_can_port_port_usable{port=\"/dev/ttyS6\",verdict=\"may\",reason=\"clock_unreadable\"} "
                          "1"}},
        MachineCase{"TheWrongSpeed", [](Devices& d, Surroundings&) { d.port(7).uartclk.value = 48000000; },
                    Lines{"find_can_port_port_usable{port=\"/dev/ttyS7\",verdict=\"cannot\",reason=\"inexact_speed\"} "
                          "0"}},
        MachineCase{"NoUart", [](Devices& d, Surroundings&) { d.port(8).type.value = 0; },
                    Lines{"find_can_port_port_usable{port=\"/dev/ttyS8\",verdict=\"cannot\",reason=\"no_uart\"} 0"}},
        MachineCase{"FoundOnTheLastPort",
                    [](Devices&, Surroundings& s) {
                        s.found_port = {8, Trouble::none};
                    },
                    Lines{"find_can_port_adapter_found 1", "find_can_port_adapter_info{port=\"/dev/ttyS8\"} 1"}},
        // What the reader could not take is no port, whatever it read.
        MachineCase{"ACanPortFileNotTaken",
                    [](Devices&, Surroundings& s) {
                        s.found_port = {3, Trouble::malformed};
                    },
                    Lines{"find_can_port_adapter_found 0"}}),
    [](const testing::TestParamInfo<MachineCase>& row) { return row.param.name; });

// Names from files and a version from the build: nothing in them ends a
// label or begins a line of its own.
TEST(Metrics, EscapeEveryLabelValue)
{
    Devices devices = good_ports();
    devices.port(2).name.assign("ttyS2\"} 1\nfind_can_port_scan_safe 1\n\x1b[2J\\x1b\xc3");
    devices.port(2).tty = devices.port(2).name; // its own tty, so that the verdict is the good port's
    const std::string text = metrics(devices, Surroundings{}, "1.0\"}\n\\");
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "find_can_port_check_info{version=\"1.0\\\"}\\\\x0a\\\\\\\\\"} 1"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "find_can_port_port_usable{port=\"/dev/ttyS2\\\"} 1\\\\x0afind_can_port_scan_safe "
                        "1\\\\x0a\\\\x1b[2J\\\\\\\\x1b\\\\xc3\",verdict=\"can\",reason=\"\"} 1"),
              lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "find_can_port_scan_safe 1"), 1);
    for (const char byte : text) {
        const auto code = static_cast<unsigned char>(byte);
        EXPECT_TRUE(code == '\n' || (code >= 0x20 && code < 0x7f)) << static_cast<int>(code);
    }
}

} // namespace
