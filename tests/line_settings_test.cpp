// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The line settings: flag by flag on the pure edit, then what a real
// pseudo-terminal holds after setup_line.
#include "pty_pair.h"
#include "serial_line.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Feeds line_settings flag words that are full, empty or set for another frame, so that both a
// flag wrongly cleared and a flag wrongly set show up. Each table row fills one word of an
// otherwise zero record; a separate test covers the speeds and control characters. The LineOnPty
// tests then put a cooked line on a pseudo-terminal's slave, run setup_line on it and compare what
// the kernel reports back. They are skipped where no pseudo-terminal can be had.
constexpr tcflag_t ALL_INPUT = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                               IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
constexpr tcflag_t ALL_LOCAL = ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | ECHOCTL |
                               ECHOPRT | ECHOKE | FLUSHO | PENDIN | IEXTEN | EXTPROC;
constexpr tcflag_t ALL_OUTPUT =
    OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OFDEL | NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY;
// The speed bits are left out, since line_settings writes them itself. CSIZE is a mask, and with
// all its bits set it equals CS8.
constexpr tcflag_t ALL_CONTROL = CSIZE | CSTOPB | CREAD | PARENB | PARODD | HUPCL | CLOCAL | CMSPAR | CRTSCTS;

struct FlagCase {
    const char* name;
    // A pointer to member, so one test body serves all four flag words.
    tcflag_t termios::*word;
    tcflag_t before;
    tcflag_t after; // for c_cflag, without the speed bits
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const FlagCase& row, std::ostream* out) { *out << row.name; }

class FlagWord : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagWord, ChangesOnlyTheNamedFlags)
{
    const FlagCase& row = GetParam();
    termios before{};
    before.*row.word = row.before;

    const termios after = line_settings(before);
    // The speed is stored in the CBAUD bits of c_cflag, so without this mask every control row
    // would differ from its expected flags.
    const tcflag_t speed_bits = row.word == &termios::c_cflag ? tcflag_t{CBAUD} : 0;
    EXPECT_EQ(after.*row.word & ~speed_bits, row.after)
        << std::oct << "got 0" << (after.*row.word & ~speed_bits) << ", want 0" << row.after;
}

// The third value is the starting word and the fourth what must be left: with all input flags set,
// IXON goes while IXOFF and IXANY stay. PARODD survives in the control row because only PARENB is
// cleared. The lambda makes each row's name part of the test's name, so names must be unique and
// hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Edits, FlagWord,
    testing::Values(
        FlagCase{"InputAllSetKeepsIxoffIxanyAndTheUnnamed", &termios::c_iflag, ALL_INPUT,
                 IGNPAR | INPCK | IUCLC | IXANY | IXOFF | IMAXBEL | IUTF8},
        FlagCase{"InputNoneSetStaysClear", &termios::c_iflag, 0, 0},
        FlagCase{"LocalAllSetLosesIsigIcanonEchoEchonlIexten", &termios::c_lflag, ALL_LOCAL,
                 XCASE | ECHOE | ECHOK | NOFLSH | TOSTOP | ECHOCTL | ECHOPRT | ECHOKE | FLUSHO | PENDIN | EXTPROC},
        FlagCase{"LocalNoneSetStaysClear", &termios::c_lflag, 0, 0},
        FlagCase{"OutputAllSetLosesOnlyOpost", &termios::c_oflag, ALL_OUTPUT, ALL_OUTPUT & ~tcflag_t{OPOST}},
        FlagCase{"OutputNoneSetStaysClear", &termios::c_oflag, 0, 0},
        FlagCase{"ControlAllSetBecomes8N1", &termios::c_cflag, ALL_CONTROL,
                 CS8 | CREAD | PARODD | HUPCL | CLOCAL | CMSPAR},
        FlagCase{"ControlNoneSetGetsCs8CreadClocal", &termios::c_cflag, 0, CS8 | CREAD | CLOCAL},
        FlagCase{"SevenDataBitsEvenParityTwoStopBitsRtsCts", &termios::c_cflag, CS7 | PARENB | CSTOPB | CRTSCTS,
                 CS8 | CREAD | CLOCAL},
        FlagCase{"FiveDataBits", &termios::c_cflag, CS5 | CREAD, CS8 | CREAD | CLOCAL}),
    [](const testing::TestParamInfo<FlagCase>& row) { return row.param.name; });

TEST(LineSettings, SetsBothSpeedsAndTheReadTimingOnly)
{
    termios before{};
    cfsetospeed(&before, B9600);
    cfsetispeed(&before, B4800);
    for (std::size_t i = 0; i < NCCS; ++i) {
        // Values from 0x20 up are distinct and none is 1, so an entry that was moved or
        // overwritten shows: index 0 must still be 0x20 afterwards, while VMIN and VTIME must
        // become 1.
        before.c_cc[i] = static_cast<cc_t>(0x20 + i);
    }
    before.c_line = 5;

    const termios after = line_settings(before);
    EXPECT_EQ(after.c_ospeed, speed_t{B2000000});
    EXPECT_EQ(after.c_ispeed, speed_t{B2000000});
    EXPECT_EQ(cfgetospeed(&after), LINE_SPEED);
    EXPECT_EQ(after.c_line, 5);
    for (std::size_t i = 0; i < NCCS; ++i) {
        EXPECT_EQ(after.c_cc[i], i == VMIN || i == VTIME ? 1 : before.c_cc[i]) << "control character " << i;
    }
}

// A pseudo-terminal forces CS8 and no parity, so those stay with the records
// above; speed, raw mode, echo, post-processing and timing it does hold.
class LineOnPty : public testing::Test {
protected:
    PtyPair pty;
    termios found{};

    // Starts the line with settings setup_line has to change, mixed with some it must keep, such
    // as IXOFF, ECHOE, ONLCR and HUPCL. A skip or a failed assertion here keeps the test body from
    // running.
    void SetUp() override
    {
        if (!pty.error().empty()) {
            GTEST_SKIP() << pty.error();
        }
        termios cooked{};
        ASSERT_EQ(tcgetattr(pty.slave(), &cooked), 0);
        cfsetospeed(&cooked, B9600);
        cfsetispeed(&cooked, B9600);
        cooked.c_iflag = ICRNL | IXON | IXOFF | IXANY | IGNBRK | INLCR;
        cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN;
        cooked.c_oflag = OPOST | ONLCR;
        // c_cflag is edited rather than assigned, so the character size and speed bits already
        // there are kept.
        cooked.c_cflag &= ~tcflag_t{CLOCAL};
        cooked.c_cflag |= CRTSCTS | HUPCL;
        cooked.c_cc[VMIN] = 0;
        cooked.c_cc[VTIME] = 5;
        ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &cooked), 0);
    }

    termios read_back()
    {
        termios line{};
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(tcgetattr(pty.slave(), &line), 0);
        return line;
    }
};

TEST_F(LineOnPty, EndsAt2000000Baud)
{
#ifdef FCP_UNDER_QEMU_USER
    // qemu-user carries no speed above 460800 baud through the termios calls
    // (the pty ends at B0); the seam tests check the speed on the record
    // handed to tcsetattr, and native builds check it here.
    GTEST_SKIP() << "qemu-user cannot pass 2000000 baud to the kernel; checked natively";
#endif
    setup_line(pty.slave());
    const termios line = read_back();

    EXPECT_EQ(cfgetospeed(&line), B2000000);
    EXPECT_EQ(cfgetispeed(&line), B2000000);
}

TEST_F(LineOnPty, EndsRawWithSoftwareFlowControlKept)
{
    setup_line(pty.slave());
    const termios line = read_back();

    EXPECT_EQ(line.c_iflag, tcflag_t{IXOFF | IXANY});
    EXPECT_EQ(line.c_lflag, tcflag_t{ECHOE});
    EXPECT_EQ(line.c_oflag, tcflag_t{ONLCR});
    // Only these four bits are compared: CLOCAL and CREAD must be on, CRTSCTS off, and HUPCL as
    // SetUp left it.
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD | CRTSCTS | HUPCL), tcflag_t{CLOCAL | CREAD | HUPCL});
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 1);
}

// scan_ports runs the setup before each attempt on a port, so repeating it must leave the line as
// it was.
TEST_F(LineOnPty, ASecondSetupChangesNothing)
{
    setup_line(pty.slave());
    const termios first = read_back();
    setup_line(pty.slave());
    const termios second = read_back();
    EXPECT_EQ(0, std::memcmp(&first, &second, sizeof(termios)));
}

} // namespace
