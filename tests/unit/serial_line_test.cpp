// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The serial line unit: opening a port by its index, the settings edit flag
// by flag, the setup as the device sees it (the record tcsetattr receives,
// through the seam), and what a real pseudo-terminal holds afterwards. A pty
// forces CS8 and no parity, so character size, parity and stop bits are
// checked on the records.
#include "cooked_line.h"
#include "fake_system.h"
#include "pty_pair.h"
#include "serial_line.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// open_port: the path from the index, exactly O_RDWR | O_NONBLOCK, and the
// failure handed back untouched.
struct OpenCase {
    const char* name;
    int index;
    const char* path;
    int error; // what the open fails with; 0: it opens
};

void PrintTo(const OpenCase& row, std::ostream* out) { *out << row.name; }

class OpenPort : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenPort, OpensThePathOfTheIndexReadWriteNonBlocking)
{
    const OpenCase& row = GetParam();
    FakeSystem fake;
    fake.ports[row.path].open_error = row.error;

    errno = 0;
    const int descriptor = open_port(row.index);

    const std::string call = std::string("open ") + row.path + " O_RDWR|O_NONBLOCK";
    if (row.error == 0) {
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(fake.calls, std::vector<std::string>{call});
    } else {
        EXPECT_EQ(descriptor, -1);
        EXPECT_EQ(errno, row.error);
        EXPECT_EQ(fake.calls, std::vector<std::string>{call + " -> " + std::strerror(row.error)});
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, OpenPort,
                         testing::Values(OpenCase{"First", 0, "/dev/ttyS0", 0}, OpenCase{"Last", 8, "/dev/ttyS8", 0},
                                         OpenCase{"TwoDigits", 10, "/dev/ttyS10", 0},
                                         OpenCase{"Refused", 3, "/dev/ttyS3", EACCES},
                                         OpenCase{"Busy", 4, "/dev/ttyS4", EBUSY}),
                         [](const testing::TestParamInfo<OpenCase>& row) { return row.param.name; });

constexpr tcflag_t ALL_INPUT = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                               IXON | IXANY | IXOFF | IMAXBEL | IUTF8;
constexpr tcflag_t ALL_LOCAL = ISIG | ICANON | XCASE | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | ECHOCTL |
                               ECHOPRT | ECHOKE | FLUSHO | PENDIN | IEXTEN | EXTPROC;
constexpr tcflag_t ALL_OUTPUT =
    OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET | OFILL | OFDEL | NLDLY | CRDLY | TABDLY | BSDLY | VTDLY | FFDLY;
constexpr tcflag_t ALL_CONTROL = CSIZE | CSTOPB | CREAD | PARENB | PARODD | HUPCL | CLOCAL | CMSPAR | CRTSCTS;

struct FlagCase {
    const char* name;
    tcflag_t termios::*word;
    tcflag_t before;
    tcflag_t after; // for c_cflag, without the speed bits
};

void PrintTo(const FlagCase& row, std::ostream* out) { *out << row.name; }

class FlagWord : public testing::TestWithParam<FlagCase> {};

TEST_P(FlagWord, ChangesOnlyTheNamedFlags)
{
    const FlagCase& row = GetParam();
    termios before{};
    before.*row.word = row.before;

    const termios after = line_settings(before);
    const tcflag_t speed_bits = row.word == &termios::c_cflag ? tcflag_t{CBAUD} : 0;
    EXPECT_EQ(after.*row.word & ~speed_bits, row.after)
        << std::oct << "got 0" << (after.*row.word & ~speed_bits) << ", want 0" << row.after;
}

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
        before.c_cc[i] = static_cast<cc_t>(0x20 + i);
    }
    before.c_line = 5;

    const termios after = line_settings(before);
    EXPECT_EQ(after.c_ospeed, speed_t{B2000000});
    EXPECT_EQ(after.c_ispeed, speed_t{B2000000});
    EXPECT_EQ(after.c_line, 5);
    for (std::size_t i = 0; i < NCCS; ++i) {
        EXPECT_EQ(after.c_cc[i], i == VMIN || i == VTIME ? 1 : before.c_cc[i]) << "control character " << i;
    }
}

constexpr const char* PORT = "/dev/ttyS3";

// The cooked line with every other field set to something the setup must
// keep: the line discipline and each control character.
termios cooked_record()
{
    termios line{};
    line.c_line = 3;
    for (std::size_t i = 0; i < NCCS; ++i) {
        line.c_cc[i] = static_cast<cc_t>(0x40 + i);
    }
    return cooked_line(line);
}

class SetupLineSeam : public testing::Test {
protected:
    FakeSystem fake;
    int port = -1;

    void SetUp() override
    {
        fake.ports[PORT].settings = cooked_record();
        port = fake.open(PORT, 0);
        fake.calls.clear();
    }
};

// The cooked line after the setup: raw, with the flags the setup does not
// name (software flow control, INPCK, IMAXBEL, ECHOE, ECHOK, ECHOCTL, ONLCR)
// as they were.
void expect_raw_with_the_cooked_lines_other_flags(const termios& line)
{
    EXPECT_EQ(line.c_iflag, tcflag_t{IXOFF | IXANY | INPCK | IMAXBEL});
    EXPECT_EQ(line.c_lflag, tcflag_t{ECHOE | ECHOK | ECHOCTL});
    EXPECT_EQ(line.c_oflag, tcflag_t{ONLCR});
}

TEST_F(SetupLineSeam, TurnsACookedLineInto2000000Baud8N1Raw)
{
    setup_line(port);

    ASSERT_EQ(fake.calls, (std::vector<std::string>{"tcgetattr /dev/ttyS3", "tcsetattr /dev/ttyS3 TCSANOW"}));
    ASSERT_EQ(fake.applied.size(), 1U);
    const termios& line = fake.applied[0];

    EXPECT_EQ(cfgetospeed(&line), B2000000);
    EXPECT_EQ(line.c_ospeed, speed_t{B2000000}) << "output speed";
    EXPECT_EQ(line.c_ispeed, speed_t{B2000000}) << "input speed";
    EXPECT_EQ(line.c_cflag & ~tcflag_t{CBAUD}, tcflag_t{CS8 | CREAD | CLOCAL | HUPCL})
        << "8 data bits, no parity, one stop bit, no RTS/CTS, HUPCL kept";
    expect_raw_with_the_cooked_lines_other_flags(line);
    EXPECT_EQ(line.c_line, 3);

    const termios before = cooked_record();
    for (std::size_t i = 0; i < NCCS; ++i) {
        const cc_t expected = i == VMIN ? 1 : i == VTIME ? 1 : before.c_cc[i];
        EXPECT_EQ(line.c_cc[i], expected) << "control character " << i;
    }
}

TEST_F(SetupLineSeam, ASecondSetupAppliesTheSameRecord)
{
    setup_line(port);
    setup_line(port); // the fake now reports what the first setup applied
    ASSERT_EQ(fake.applied.size(), 2U);
    EXPECT_EQ(0, std::memcmp(&fake.applied[0], &fake.applied[1], sizeof(termios)));
}

TEST_F(SetupLineSeam, WritesNothingWhenTheSettingsCannotBeRead)
{
    fake.ports[PORT].settings_readable = false;
    setup_line(port);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"tcgetattr /dev/ttyS3"});
    EXPECT_TRUE(fake.applied.empty());
}

TEST_F(SetupLineSeam, DoesNothingOnAPortThatFailedToOpen)
{
    setup_line(-1);
    EXPECT_EQ(fake.calls, std::vector<std::string>{"tcgetattr -1"});
    EXPECT_TRUE(fake.applied.empty());
}

// A pseudo-terminal forces CS8 and no parity, so those stay with the records
// above; speed, raw mode, echo, post-processing and timing it does hold.
class LineOnPty : public testing::Test {
protected:
    PtyPair pty;

    void SetUp() override
    {
        if (!pty.error().empty()) {
            GTEST_SKIP() << pty.error();
        }
        termios found_on_pty{};
        ASSERT_EQ(tcgetattr(pty.slave(), &found_on_pty), 0);
        const termios cooked = cooked_line(found_on_pty);
        ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &cooked), 0);
    }

    termios read_back()
    {
        termios line{};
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

    expect_raw_with_the_cooked_lines_other_flags(line);
    EXPECT_EQ(line.c_cflag & (CLOCAL | CREAD | CRTSCTS | HUPCL), tcflag_t{CLOCAL | CREAD | HUPCL});
    EXPECT_EQ(line.c_cc[VMIN], 1);
    EXPECT_EQ(line.c_cc[VTIME], 1);
}

TEST_F(LineOnPty, ASecondSetupChangesNothing)
{
    setup_line(pty.slave());
    const termios first = read_back();
    setup_line(pty.slave());
    const termios second = read_back();
    EXPECT_EQ(0, std::memcmp(&first, &second, sizeof(termios)));
}

} // namespace
