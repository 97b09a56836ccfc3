// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The simulated adapter's serial-line CAN protocol (tests/simulator/slcan.h):
// a table of what slcand, the kernel's slcan driver and find-can-port send,
// and what the adapter answers; and on a pty pair, the tool's own exchange
// against it.
#include "adapter_id.h"
#include "pty_pair.h"
#include "slcan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

struct ProtocolCase {
    const char* name;
    std::vector<std::string> sent;   // what the line brings, piece by piece
    std::string replies;             // everything the adapter answers, in order
    bool open;                       // the channel at the end
    int bitrate_code;                // -1: none set
    std::vector<std::string> frames; // the frames it took
};

void PrintTo(const ProtocolCase& row, std::ostream* out) { *out << row.name; }

class Protocol : public testing::TestWithParam<ProtocolCase> {};

TEST_P(Protocol, AnswersEachLine)
{
    const ProtocolCase& row = GetParam();
    Slcan adapter;
    std::string replies;
    for (const std::string& piece : row.sent) {
        replies += adapter.take(piece);
    }
    EXPECT_EQ(replies, row.replies);
    EXPECT_EQ(adapter.is_open(), row.open);
    EXPECT_EQ(adapter.bitrate_code(), row.bitrate_code);
    EXPECT_EQ(adapter.frames(), row.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Slcan, Protocol,
    testing::Values(
        // find-can-port's query: CR N CR NUL NUL; the reply must begin with 0x1234.
        ProtocolCase{"TheToolsQueryGetsTheIdentification", {"\rN\r\0\0"s}, "0x1234\r", false, -1, {}},
        ProtocolCase{
            "ThreeQueriesThreeReplies", {"\rN\r\0\0\rN\r\0\0\rN\r\0\0"s}, "0x1234\r0x1234\r0x1234\r", false, -1, {}},
        ProtocolCase{"AQuerySplitAcrossReads", {"\rN"s, "\r\0"s, "\0"s}, "0x1234\r", false, -1, {}},
        // slcand -o -c -s6: "C\rS6\r", then "O\r", in two writes.
        ProtocolCase{"SlcandOpensAt500k", {"C\rS6\r", "O\r"}, "\r\r\r", true, 6, {}},
        ProtocolCase{"OpenWithoutABitRateIsRefused", {"O\r"}, "\a", false, -1, {}},
        ProtocolCase{"OpenTwiceIsRefused", {"S8\rO\rO\r"}, "\r\r\a", true, 8, {}},
        ProtocolCase{"BitRateWhileOpenIsRefused", {"S4\rO\rS6\r"}, "\r\r\a", true, 4, {}},
        ProtocolCase{"BitRateCodeOutOfRange", {"S9\rSx\rS\rS66\r"}, "\a\a\a\a", false, -1, {}},
        ProtocolCase{"CloseAlwaysTaken", {"C\rS0\rO\rC\rC\r"}, "\r\r\r\r\r", false, 0, {}},
        ProtocolCase{"VersionAndStatusFlags", {"V\rF\rS6\rO\rF\r"}, "V1013\r\a\r\rF00\r", true, 6, {}},
        // The kernel's frames: cansend can0 123#DEADBEEF, an extended one,
        // remote ones; each acknowledged with z or Z.
        ProtocolCase{"KernelsStandardFrame", {"S6\rO\r", "t1234DEADBEEF\r"}, "\r\rz\r", true, 6, {"t1234DEADBEEF"}},
        ProtocolCase{"KernelsOtherFrames",
                     {"S6\rO\rT1234567F2ABCD\rr7FF0\rR000000013\rt0000\r"},
                     "\r\rZ\rz\rZ\rz\r",
                     true,
                     6,
                     {"T1234567F2ABCD", "r7FF0", "R000000013", "t0000"}},
        ProtocolCase{"AFrameWhileClosedIsRefused", {"t1234DEADBEEF\r"}, "\a", false, -1, {}},
        ProtocolCase{"MalformedFrames",
                     {"S6\rO\rt12\rt1239\rt1232AABBCC\rt8000\rT200000000\rt12G0\rr1231AA\rt123\r"},
                     "\r\r\a\a\a\a\a\a\a\a",
                     true,
                     6,
                     {}},
        ProtocolCase{"UnknownCommandsAndBells", {"X\rOO\rL\r\a\r"}, "\a\a\a\a", false, -1, {}},
        // A line longer than any frame is refused whole, and the next one is read.
        ProtocolCase{"OverlongLine", {std::string(200, 'A') + "\rN\r"}, "\a0x1234\r", false, -1, {}},
        ProtocolCase{"EmptyLinesGetNoAnswer", {"\r\r\r"}, "", false, -1, {}}));

TEST(SlcanFromBus, PassesAFrameUpOnlyWhileOpen)
{
    Slcan adapter;
    EXPECT_EQ(adapter.from_bus("t4562CAFE"), std::nullopt);
    adapter.take("S6\rO\r");
    EXPECT_EQ(adapter.from_bus("t4562CAFE"), "t4562CAFE\r");
    EXPECT_EQ(adapter.from_bus("t4563CAFE"), std::nullopt);
    EXPECT_EQ(adapter.from_bus("hello"), std::nullopt);
    adapter.take("C\r");
    EXPECT_EQ(adapter.from_bus("t4562CAFE"), std::nullopt);
}

// The bus side: the lines the adapter sends up as the kernel's slcan
// driver parses them, and what a bus-off or a power cycle does to what it
// answers after.
struct BusCase {
    const char* name;
    std::string before;                                                       // what the line brought first
    std::vector<std::pair<std::string, std::optional<std::string>>> commands; // each, and what it sends (none: refused)
    std::string after;                                                        // what the line brings then
    std::string after_replies;                                                // and what the adapter answers to it
    bool open;
    int bitrate_code;
};

void PrintTo(const BusCase& row, std::ostream* out) { *out << row.name; }

class BusSide : public testing::TestWithParam<BusCase> {};

TEST_P(BusSide, SendsTheLinesTheKernelParses)
{
    const BusCase& row = GetParam();
    Slcan adapter;
    adapter.take(row.before);
    for (const auto& [command, sent] : row.commands) {
        EXPECT_EQ(adapter.command(command), sent) << command;
    }
    EXPECT_EQ(adapter.take(row.after), row.after_replies);
    EXPECT_EQ(adapter.is_open(), row.open);
    EXPECT_EQ(adapter.bitrate_code(), row.bitrate_code);
}

const std::string OPEN = "S6\rO\r";

INSTANTIATE_TEST_SUITE_P(
    Slcan, BusSide,
    testing::Values(
        BusCase{"AFrameUp", OPEN, {{"send t4562CAFE", "t4562CAFE\r"}}, "", "", true, 6},
        // The state lines: s, the state, then the receive and the transmit
        // error counts, three decimal digits each (slc_bump_state).
        BusCase{"StatesWithTheirCounts",
                OPEN,
                {{"state w 96 12", "sw096012\r"}, {"state p 128 0", "sp128000\r"}, {"state a 0 0", "sa000000\r"}},
                "t1230\r",
                "z\r",
                true,
                6},
        // Bus-off: no frame taken either way until the channel is closed.
        BusCase{"BusOff",
                OPEN,
                {{"state b 256 256", "sb256256\r"}, {"send t4562CAFE", std::nullopt}},
                "t1230\r",
                "\a",
                true,
                6},
        BusCase{"BusOffEndsWithTheChannelClosed",
                OPEN,
                {{"state b 256 256", "sb256256\r"}},
                "C\rO\rt1230\r",
                "\r\rz\r",
                true,
                6},
        BusCase{"BusOffEndsWithActiveAgain",
                OPEN,
                {{"state b 256 256", "sb256256\r"}, {"state a 0 0", "sa000000\r"}, {"send t4562CAFE", "t4562CAFE\r"}},
                "t1230\r",
                "z\r",
                true,
                6},
        BusCase{"StatesRefused",
                OPEN,
                {{"state x 0 0", std::nullopt},
                 {"state b 1000 0", std::nullopt},
                 {"state b 0 -1", std::nullopt},
                 {"state b 0x1 0", std::nullopt},
                 {"state b 256", std::nullopt},
                 {"state b 256 256 1", std::nullopt},
                 {"state bb 0 0", std::nullopt},
                 {"state  b 0 0", std::nullopt},
                 {"state b  0 0", std::nullopt},
                 {"state b 0 0 ", std::nullopt},
                 {"state b  0", std::nullopt},
                 {"state B 0 0", std::nullopt}},
                "t1230\r",
                "z\r",
                true,
                6},
        // Error frames: e, their number, one letter each (slc_bump_err).
        BusCase{"ErrorFrames",
                OPEN,
                {{"error abc", "e3abc\r"}, {"error aBbcfoOs", "e8aBbcfoOs\r"}, {"error a", "e1a\r"}},
                "",
                "",
                true,
                6},
        BusCase{"ErrorFramesRefused",
                OPEN,
                {{"error", std::nullopt},
                 {"error ", std::nullopt},
                 {"error x", std::nullopt},
                 {"error abcabcabc", std::nullopt},
                 {"error ab c", std::nullopt},
                 {"error a\rt1230", std::nullopt}},
                "",
                "",
                true,
                6},
        // Nothing goes up while the channel is closed.
        BusCase{"NothingUpWhileClosed",
                "",
                {{"send t4562CAFE", std::nullopt}, {"state b 256 256", std::nullopt}, {"error abc", std::nullopt}},
                "",
                "",
                false,
                -1},
        // Power lost: nothing heard, nothing sent, the channel and the bit
        // rate forgotten.
        BusCase{"PowerOff",
                OPEN,
                {{"power off", ""}, {"send t4562CAFE", std::nullopt}, {"state b 256 256", std::nullopt}},
                "t1230\rN\rS6\rO\r",
                "",
                false,
                -1},
        // Power back: it answers, but its channel is closed and it has no bit
        // rate until slcand's C S6 O again.
        BusCase{"PowerBackChannelClosed",
                OPEN,
                {{"power off", ""}, {"power on", ""}, {"send t4562CAFE", std::nullopt}},
                "t1230\rO\rN\r",
                "\a\a0x1234\r",
                false,
                -1},
        BusCase{"PowerBackThenReopened",
                OPEN,
                {{"power off", ""}, {"power on", ""}},
                "C\rS6\rO\rt1230\r",
                "\r\r\rz\r",
                true,
                6},
        // A line cut by the power loss is not finished by what comes after.
        BusCase{"PowerCutsALine", "S6\rO\rt12", {{"power off", ""}, {"power on", ""}}, "C\rS6\rO\r", "\r\r\r", true, 6},
        BusCase{"UnknownCommands",
                OPEN,
                {{"hello", std::nullopt},
                 {"power", std::nullopt},
                 {"power sideways", std::nullopt},
                 {"send", std::nullopt},
                 {"send hello", std::nullopt},
                 {"", std::nullopt}},
                "",
                "",
                true,
                6}));

TEST(SlcanLines, RecordsEveryLineInOrder)
{
    Slcan adapter;
    adapter.take("\rN\r\0\0C\rS6\rO\rt1234DEADBEEF\rC\r"s);
    EXPECT_EQ(adapter.lines(), (std::vector<std::string>{"N", "C", "S6", "O", "t1234DEADBEEF", "C"}));
}

// The tool's exchange on a pty: what it writes, fed to the adapter, brings
// a reply that the next exchange accepts.
TEST(SlcanOnPty, TheToolsExchangeFindsTheAdapter)
{
    PtyPair pair;
    if (!pair.error().empty()) {
        GTEST_SKIP() << pair.error();
    }
    ReplyBuffer reply{};
    EXPECT_FALSE(exchange_id(pair.slave(), reply)); // nothing was waiting
    const std::string query = pair.received(5);
    EXPECT_EQ(query, "\rN\r\0\0"s);
    Slcan adapter;
    ASSERT_TRUE(pair.send(adapter.take(query)));
    reply = {};
    EXPECT_TRUE(exchange_id(pair.slave(), reply));
    EXPECT_EQ(std::string(reply.data(), 7), "0x1234\r");
}

} // namespace
