// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The identification exchange: on a pseudo-terminal, with what the adapter
// side sent queued before each exchange, and on a port that failed to open.
#include "adapter_id.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Carriage return, N, carriage return, two zero bytes.
const std::string QUERY = "\rN\r\0\0"s;

// Arrivals and matches run in parallel: entry i of one belongs to entry i of the other, so both
// need the same length, because the test counts by arrivals and indexes matches unchecked.
struct ExchangeCase {
    const char* name;
    std::string buffer_before;         // the rest of the 10 bytes are zero
    std::vector<std::string> arrivals; // queued before each exchange in turn
    std::vector<bool> matches;         // what each exchange reports
    std::string buffer_after;          // the rest of the 10 bytes are zero
};

// Value-initialising the array zeroes whatever the bytes don't cover. The copy has no bound of its
// own, so a row may give at most 10 bytes.
ReplyBuffer buffer_of(const std::string& bytes)
{
    ReplyBuffer buffer{};
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return buffer;
}

// Takes the whole array, zero bytes included, so comparing two texts also compares their tails.
std::string text(const ReplyBuffer& buffer) { return {buffer.begin(), buffer.end()}; }

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExchangeCase; failures then show the row's name.
void PrintTo(const ExchangeCase& row, std::ostream* out) { *out << row.name; }

class Exchange : public testing::TestWithParam<ExchangeCase> {};

TEST_P(Exchange, MatchesOnlyWhenTheBufferBeginsWithTheReply)
{
    const ExchangeCase& row = GetParam();
    PtyPair pty;
    if (!pty.error().empty()) {
        GTEST_SKIP() << pty.error();
    }
    // One buffer serves all exchanges of a row, so bytes left by one are still there for the next.
    ReplyBuffer reply = buffer_of(row.buffer_before);

    for (std::size_t i = 0; i < row.arrivals.size(); ++i) {
        // An empty arrival sends nothing, so that exchange runs with no reply waiting.
        if (!row.arrivals[i].empty()) {
            ASSERT_TRUE(pty.send(row.arrivals[i]));
        }
        EXPECT_EQ(exchange_id(pty.slave(), reply), row.matches[i]) << "exchange " << i + 1;
    }

    EXPECT_EQ(text(reply), text(buffer_of(row.buffer_after)));

    std::string queries;
    for (std::size_t i = 0; i < row.arrivals.size(); ++i) {
        queries += QUERY;
    }
    EXPECT_EQ(pty.received(queries.size()), queries) << "the adapter side gets the five query bytes per exchange";
}

// In ReplySplitOverTwoReads the second read starts again at the front: "34" replaces "0x" of
// "0x12" and leaves "3412". In FourBytesOverAnEarlier34, "0x12" fills the four zero bytes before
// "34", which completes "0x1234" and matches. An 11-byte arrival loses its last byte to the
// 10-byte buffer. The row names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Replies, Exchange,
    testing::Values(ExchangeCase{"ExactReply", "", {"0x1234"}, {true}, "0x1234"},
                    ExchangeCase{"ReplyWithMoreAfterIt", "", {"0x12345678\r"}, {true}, "0x12345678"},
                    ExchangeCase{"StrayByteBeforeTheReply", "", {"\n0x1234\r"}, {false}, "\n0x1234\r"},
                    ExchangeCase{"EchoedQueryBeforeTheReply", "", {QUERY + "0x1234\r"}, {false}, QUERY + "0x123"},
                    ExchangeCase{"LastOfTheSixDiffers", "", {"0x1235\r"}, {false}, "0x1235\r"},
                    ExchangeCase{"CapitalX", "", {"0X1234\r"}, {false}, "0X1234\r"},
                    ExchangeCase{"ZeroByteAmongTheFirstSix",
                                 "",
                                 {"0x12\0"s
                                  "4"},
                                 {false},
                                 "0x12\0"s
                                 "4"},
                    ExchangeCase{"NothingArrived", "", {""}, {false}, ""},
                    ExchangeCase{"NothingArrivedKeepsEarlierBytes", "abcdefghij", {""}, {false}, "abcdefghij"},
                    ExchangeCase{"ReplySplitOverTwoReads", "", {"0x12", "34"}, {false, false}, "3412"},
                    ExchangeCase{"FourBytesOverAnEarlier34",
                                 "\0\0\0\0"
                                 "34"s,
                                 {"0x12"},
                                 {true},
                                 "0x1234"},
                    ExchangeCase{"ReplyOnTheSecondRead", "", {"", "0x1234\r"}, {false, true}, "0x1234\r"}),
    [](const testing::TestParamInfo<ExchangeCase>& row) { return row.param.name; });

TEST(ExchangeOnFailedPort, LeavesTheBufferAndDoesNotMatch)
{
    // Starts from non-zero bytes, so a buffer cleared on failure would show.
    ReplyBuffer reply = buffer_of("0x12");
    EXPECT_FALSE(exchange_id(-1, reply));
    EXPECT_EQ(reply, buffer_of("0x12"));
}

} // namespace
