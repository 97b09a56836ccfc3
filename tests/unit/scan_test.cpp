// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The whole scan against scripted ports: the exact calls it makes, its exit
// status and what it prints. No device is touched.
#include "fake_system.h"
#include "scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Calls = std::vector<std::string>;

const std::string NO_SUCH_FILE = "Error 2 from open: No such file or directory\n";
const std::string PERMISSION_DENIED = "Error 13 from open: Permission denied\n";

std::string path(int index) { return "/dev/ttyS" + std::to_string(index); }

// The calls the scan is meant to make, written out port by port.
class Expected {
public:
    Expected& opens(int index)
    {
        calls.push_back("open " + path(index) + " O_RDWR|O_NONBLOCK");
        current = path(index);
        return *this;
    }
    Expected& fails_to_open(int index, const std::string& error)
    {
        calls.push_back("open " + path(index) + " O_RDWR|O_NONBLOCK -> " + error);
        current = "-1";
        return *this;
    }
    // One attempt: setup, the query, one read of up to 10 bytes.
    Expected& attempt()
    {
        calls.push_back("tcgetattr " + current);
        if (current != "-1") {
            calls.push_back("tcsetattr " + current + " TCSANOW");
        }
        calls.push_back("write " + current + " 0d 4e 0d 00 00");
        calls.push_back("read " + current + " 10");
        return *this;
    }
    Expected& pause()
    {
        calls.push_back("usleep 100");
        return *this;
    }
    Expected& three_failed_attempts() { return attempt().pause().attempt().pause().attempt().pause(); }
    Expected& closes()
    {
        calls.push_back("close " + current);
        return *this;
    }

    Calls calls;

private:
    std::string current;
};

// Runs `run` with standard output sent to a file, and returns what it printed.
// Only calls the fake does not wrap are used here.
std::string printed_by(const std::function<void()>& run)
{
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    run();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    syscall(SYS_close, saved); // close() itself belongs to the fake while one is installed

    std::string text;
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture)) {
        text += static_cast<char>(c);
    }
    std::fclose(capture);
    return text;
}

FakePort silent() { return FakePort{}; }

FakePort answering(std::vector<std::string> reads)
{
    FakePort port;
    port.reads = std::move(reads);
    return port;
}

FakePort refusing(int error)
{
    FakePort port;
    port.open_error = error;
    return port;
}

TEST(ScanCalls, AdapterOnTheThirdAttemptOfPort5)
{
    FakeSystem fake;
    for (int index = 0; index < 5; ++index) {
        fake.ports[path(index)] = silent();
    }
    fake.ports[path(5)] = answering({"", "", "0x1234\r"});

    EXPECT_EQ(scan_ports(), 5);

    Expected expected;
    for (int index = 0; index < 5; ++index) {
        expected.opens(index).three_failed_attempts().closes();
    }
    expected.opens(5).attempt().pause().attempt().pause().attempt(); // no pause, no close
    EXPECT_EQ(fake.calls, expected.calls);
}

TEST(ScanCalls, APortThatFailedToOpenStillGetsThreeAttemptsAndPauses)
{
    FakeSystem fake;
    fake.ports[path(1)] = answering({"0x1234"});

    int status = -1;
    EXPECT_EQ(printed_by([&] { status = scan_ports(); }), NO_SUCH_FILE);
    EXPECT_EQ(status, 1);

    Expected expected;
    expected.fails_to_open(0, "No such file or directory").three_failed_attempts().closes();
    expected.opens(1).attempt();
    EXPECT_EQ(fake.calls, expected.calls);
}

TEST(ScanCalls, NineSilentPortsGet27AttemptsAndTtyS9IsNeverOpened)
{
    FakeSystem fake;
    for (int index = 0; index < 10; ++index) {
        fake.ports[path(index)] = silent();
    }

    EXPECT_EQ(scan_ports(), 100);

    Expected expected;
    for (int index = 0; index < 9; ++index) {
        expected.opens(index).three_failed_attempts().closes();
    }
    EXPECT_EQ(fake.calls, expected.calls);
    EXPECT_EQ(fake.most_open_at_once, 1);
}

// A row's ports by index; any other path does not exist.
using Ports = std::vector<std::pair<int, FakePort>>;

// Ports 0 to count - 1 silent, then `more`.
Ports silent_up_to(int count, Ports more = {})
{
    Ports ports;
    for (int index = 0; index < count; ++index) {
        ports.emplace_back(index, silent());
    }
    ports.insert(ports.end(), more.begin(), more.end());
    return ports;
}

// All nine ports alike.
Ports all_nine(const FakePort& port)
{
    Ports ports;
    for (int index = 0; index < 9; ++index) {
        ports.emplace_back(index, port);
    }
    return ports;
}

struct ScanCase {
    const char* name;
    Ports ports;
    int status;
    std::string printed;
};

void PrintTo(const ScanCase& row, std::ostream* out) { *out << row.name; }

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, EndsWithThePortIndexAndPrintsOnlyAFailedFirstOpen)
{
    const ScanCase& row = GetParam();
    FakeSystem fake;
    for (const auto& [index, port] : row.ports) {
        fake.ports[path(index)] = port;
    }

    int status = -1;
    const std::string printed = printed_by([&] { status = scan_ports(); });

    EXPECT_EQ(status, row.status);
    EXPECT_EQ(printed, row.printed);

    // Whatever the ports do: each opened once, in order, one at a time, with
    // the exact flags, and never one past /dev/ttyS8.
    std::vector<std::string> opens;
    for (int index = 0; index <= (status == 100 ? 8 : status); ++index) {
        opens.push_back(path(index) + " O_RDWR|O_NONBLOCK");
    }
    EXPECT_EQ(fake.opened, opens);
    EXPECT_LE(fake.most_open_at_once, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Scan,
    testing::Values(ScanCase{"AdapterOnTtyS0FirstAttempt", {{0, answering({"0x1234\r"})}}, 0, ""},
                    ScanCase{"AdapterOnTtyS0SecondAttempt", {{0, answering({"", "0x1234\r"})}}, 0, ""},
                    ScanCase{"AdapterOnTtyS8BehindMissingPorts", {{8, answering({"0x1234"})}}, 8, NO_SUCH_FILE},
                    ScanCase{"AdapterOnlyOnTtyS9", silent_up_to(9, {{9, answering({"0x1234"})}}), 100, ""},
                    ScanCase{"NoPortsAtAll", {}, 100, NO_SUCH_FILE},
                    // Later failures print nothing.
                    ScanCase{"FirstPortNotPermittedAdapterFurtherOn",
                             {{0, refusing(EACCES)}, {1, refusing(EACCES)}, {3, answering({"", "0x1234"})}},
                             3,
                             PERMISSION_DENIED},
                    ScanCase{"NoPortPermitted", all_nine(refusing(EACCES)), 100, PERMISSION_DENIED},
                    ScanCase{"LaterPortMissingPrintsNothing", silent_up_to(1), 100, ""},
                    ScanCase{"WrongRepliesEverywhere", all_nine(answering({"0X1234", "\r0x1234", "0x12"})), 100, ""},
                    // The buffer is never cleared, not even between ports: "xx34" left by
                    // port 2 completes the "0x12" that port 3 reads.
                    ScanCase{"BufferCarriesOverBetweenPorts",
                             {{2, answering({"xxxx34"})}, {3, answering({"0x12"})}},
                             3,
                             NO_SUCH_FILE}),
    [](const testing::TestParamInfo<ScanCase>& row) { return row.param.name; });

} // namespace
