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

#include <string>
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
