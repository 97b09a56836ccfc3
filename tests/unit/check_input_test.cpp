// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check's reading: numbers with their range, and files that
// are not what they should be (a FIFO, a link, a directory, a line longer
// than any buffer), none of which may hang, be followed or be cut.
#include "input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <sys/stat.h>

namespace {

// The bounds are inclusive: 4194304 is taken with that same value as its maximum, and 4194305 is
// refused. The number matters only in rows that parse; a refused row carries 0 as filler.
struct NumberCase {
    const char* text;
    std::int64_t minimum;
    std::int64_t maximum;
    bool parsed;
    std::int64_t number;
};

constexpr std::int64_t PID_MAX = 4194304;
constexpr std::int64_t INT64_LOW = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t INT64_HIGH = std::numeric_limits<std::int64_t>::max();

TEST(ParseNumber, TakesOnlyWholeDecimalsWithinTheirRange)
{
    // The last accepted and the first refused value stand side by side for both limits.
    // 18446744073709551615 is 2^64 - 1: wrapped into 64 bits it would be -1, which lies inside the
    // row's range, so the overflow has to be caught while the digits are read and not by the range
    // check afterwards. The lowest int64 has no positive counterpart, so it cannot be read as a
    // positive int64 and then negated.
    const NumberCase rows[] = {
        {"977", 1, PID_MAX, true, 977},
        {"4194304", 1, PID_MAX, true, 4194304},
        {"4194305", 1, PID_MAX, false, 0},              // past the highest pid
        {"4294967297", 1, PID_MAX, false, 0},           // would wrap to pid 1 as a 32-bit int
        {"99999999999999999999", 1, PID_MAX, false, 0}, // would wrap to -1
        {"0", 1, PID_MAX, false, 0},
        {"-1", 1, PID_MAX, false, 0},              // no sign where none is allowed
        {"-1", -2147483648, 2147483647, true, -1}, // a clock the kernel printed as an int
        {"-2147483648", -2147483648, 2147483647, true, -2147483648},
        {"-2147483649", -2147483648, 2147483647, false, 0},
        {"18446744073709551615", -2147483648, 2147483647, false, 0},
        {"9223372036854775807", INT64_LOW, INT64_HIGH, true, INT64_HIGH},
        {"-9223372036854775808", INT64_LOW, INT64_HIGH, true, INT64_LOW},
        {"9223372036854775808", INT64_LOW, INT64_HIGH, false, 0},
        {"-0", -5, 5, true, 0},
        {"", 0, 10, false, 0},
        {"-", -10, 10, false, 0},
        {"+5", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"12a", 0, 100, false, 0},
        {"0x10", 0, 100, false, 0},
    };
    for (const NumberCase& row : rows) {
        std::int64_t number = 0;
        EXPECT_EQ(parse_number(row.text, row.minimum, row.maximum, number), row.parsed) << '"' << row.text << '"';
        if (row.parsed) {
            EXPECT_EQ(number, row.number) << '"' << row.text << '"';
        }
    }
}

TEST(FieldOf, GivesNothingPastTheLastField)
{
    // Fields count from 0. An empty last field is still a field and gives true with an empty
    // value, whereas an index past the end gives false; a caller needs the result to tell the two
    // apart.
    std::string_view value;
    EXPECT_TRUE(field_of("dialout:x:20:ada,bob", 3, value));
    EXPECT_EQ(value, "ada,bob");
    EXPECT_TRUE(field_of("dialout:x:20:", 3, value));
    EXPECT_EQ(value, "");
    EXPECT_FALSE(field_of("no colon at all", 2, value));
    EXPECT_TRUE(field_of("no colon at all", 0, value));
    EXPECT_EQ(value, "no colon at all");
}

TEST(TextAssign, KeepsWhatFitsAndSaysItWasCut)
{
    // The same object is assigned twice to show that the cut mark belongs to the latest
    // assignment: 300 characters keep 256 and set it, and the empty text clears it again.
    Text text;
    text.assign(std::string(300, 'a'));
    EXPECT_TRUE(text.cut);
    EXPECT_EQ(text.view(), std::string(256, 'a'));
    text.assign("");
    EXPECT_FALSE(text.cut);
    EXPECT_TRUE(text.empty());
}

TEST(PathOf, NamesNothingWhenTooLong)
{
    // A path cut to fit could name a different file, so the result is empty instead of shortened.
    EXPECT_STREQ(path_of("%s/x", std::string(5000, 'a').c_str()).data(), "");
    EXPECT_STREQ(path_of("%s/ttyS%d", "/dev", 4).data(), "/dev/ttyS4");
}

// Files of every kind, made in a folder of their own.
class Files : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so it needs a writable string, and pattern holds the
        // real folder name only after the call.
        std::string pattern = testing::TempDir() + "fcp-input-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
    }
    // TearDown also runs when SetUp's assertion failed; top_ is then still empty and nothing is
    // removed.
    void TearDown() override { std::filesystem::remove_all(top_); }
    [[nodiscard]] std::string at(const char* name) const { return (top_ / name).string(); }

    std::filesystem::path top_;
};

TEST_F(Files, ReadSmallRefusesWhatIsNotARegularFile)
{
    std::ofstream(at("value")) << "1843200\n";
    std::ofstream(at("big")) << std::string(100, '1');
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0); // nobody writes it: a blocking open would hang here
    // The target is a regular file that reads well by its own name, so this row can fail only for
    // being a link.
    std::filesystem::create_symlink(at("value"), at("link"));
    std::filesystem::create_directory(at("folder"));

    struct Row {
        const char* name;
        Trouble trouble;
        std::string_view text;
    };
    const Row rows[] = {
        {"value", Trouble::none, "1843200"}, {"big", Trouble::too_long, ""},      {"fifo", Trouble::not_a_file, ""},
        {"link", Trouble::link, ""},         {"folder", Trouble::not_a_file, ""}, {"absent", Trouble::missing, ""},
    };
    for (const Row& row : rows) {
        // Both are made anew for each row, so a refused file cannot show text left by the row
        // before.
        std::array<char, 32> buffer{};
        std::string_view text;
        EXPECT_EQ(read_small(at(row.name).c_str(), buffer, text), row.trouble) << row.name;
        EXPECT_EQ(text, row.text) << row.name;
    }
}

TEST_F(Files, LinesAreReadWholeHoweverLong)
{
    const std::string long_line = "dialout:x:20:" + std::string(10000, 'm') + ",ada";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before Lines opens it. The long line has 13 + 10000 + 4 = 10017 characters.
    std::ofstream(at("group")) << "root:x:0:\n" << long_line << "\nlast:x:30:";
    Lines lines(at("group").c_str());
    std::string_view line;
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, "root:x:0:");
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, long_line);
    ASSERT_TRUE(lines.next(line));
    EXPECT_EQ(line, "last:x:30:"); // no newline at the end
    EXPECT_FALSE(lines.next(line));
    // next gives false both at the end of a file and for one that was refused; trouble tells them
    // apart.
    EXPECT_EQ(lines.trouble(), Trouble::none);

    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    Lines fifo(at("fifo").c_str());
    // The refusal is known as soon as the object is made, before any line is asked for.
    EXPECT_EQ(fifo.trouble(), Trouble::not_a_file);
    EXPECT_FALSE(fifo.next(line));
}

} // namespace
