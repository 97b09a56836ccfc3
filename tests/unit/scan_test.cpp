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

struct ScanCase {
    const char* name;
    std::function<void(FakeSystem&)> ports;
    int status;
    std::string printed;
};

void PrintTo(const ScanCase& row, std::ostream* out) { *out << row.name; }

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, EndsWithThePortIndexAndPrintsOnlyAFailedFirstOpen)
{
    const ScanCase& row = GetParam();
    FakeSystem fake;
    row.ports(fake);

    int status = -1;
    const std::string printed = printed_by([&] { status = scan_ports(); });

    EXPECT_EQ(status, row.status);
    EXPECT_EQ(printed, row.printed);

    // Whatever the ports do: each opened once, in order, one at a time, with
    // the exact flags, and never one past /dev/ttyS8.
    std::vector<std::string> opened;
    for (const std::string& call : fake.calls) {
        if (call.starts_with("open ")) {
            opened.push_back(call.substr(5, call.find(' ', 5) - 5));
            EXPECT_NE(call.find(" O_RDWR|O_NONBLOCK"), std::string::npos) << call;
        }
    }
    const int last = status == 100 ? 8 : status;
    ASSERT_EQ(opened.size(), static_cast<std::size_t>(last + 1));
    for (int index = 0; index <= last; ++index) {
        EXPECT_EQ(opened[static_cast<std::size_t>(index)], path(index));
    }
    EXPECT_LE(fake.most_open_at_once, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, Scan,
    testing::Values(ScanCase{"AdapterOnTtyS0FirstAttempt",
                             [](FakeSystem& f) { f.ports[path(0)] = answering({"0x1234\r"}); }, 0, ""},
                    ScanCase{"AdapterOnTtyS0SecondAttempt",
                             [](FakeSystem& f) {
                                 f.ports[path(0)] = answering({"", "0x1234\r"});
                             },
                             0, ""},
                    ScanCase{"AdapterOnTtyS8BehindMissingPorts",
                             [](FakeSystem& f) { f.ports[path(8)] = answering({"0x1234"}); }, 8, NO_SUCH_FILE},
                    ScanCase{"AdapterOnlyOnTtyS9",
                             [](FakeSystem& f) {
                                 for (int i = 0; i < 9; ++i) {
                                     f.ports[path(i)] = silent();
                                 }
                                 f.ports[path(9)] = answering({"0x1234"});
                             },
                             100, ""},
                    ScanCase{"NoPortsAtAll", [](FakeSystem&) {}, 100, NO_SUCH_FILE},
                    ScanCase{"FirstPortNotPermittedAdapterFurtherOn",
                             [](FakeSystem& f) {
                                 f.ports[path(0)] = refusing(EACCES);
                                 f.ports[path(1)] = refusing(EACCES); // later failures print nothing
                                 f.ports[path(3)] = answering({"", "0x1234"});
                             },
                             3, PERMISSION_DENIED},
                    ScanCase{"NoPortPermitted",
                             [](FakeSystem& f) {
                                 for (int i = 0; i < 9; ++i) {
                                     f.ports[path(i)] = refusing(EACCES);
                                 }
                             },
                             100, PERMISSION_DENIED},
                    ScanCase{"LaterPortMissingPrintsNothing", [](FakeSystem& f) { f.ports[path(0)] = silent(); }, 100,
                             ""},
                    ScanCase{"WrongRepliesEverywhere",
                             [](FakeSystem& f) {
                                 for (int i = 0; i < 9; ++i) {
                                     f.ports[path(i)] = answering({"0X1234", "\r0x1234", "0x12"});
                                 }
                             },
                             100, ""},
                    // The buffer is never cleared, not even between ports: "xx34" left by
                    // port 2 completes the "0x12" that port 3 reads.
                    ScanCase{"BufferCarriesOverBetweenPorts",
                             [](FakeSystem& f) {
                                 f.ports[path(2)] = answering({"xxxx34"});
                                 f.ports[path(3)] = answering({"0x12"});
                             },
                             3, NO_SUCH_FILE}),
    [](const testing::TestParamInfo<ScanCase>& row) { return row.param.name; });

} // namespace
