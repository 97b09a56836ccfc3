// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The line setup as the device sees it: the record tcsetattr receives, given
// the record tcgetattr reported. A pseudo-terminal forces CS8 and no parity,
// so the character size, parity and stop bits are checked here.
#include "fake_system.h"
#include "serial_line.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr const char* PORT = "/dev/ttyS3";

// A line at 9600 baud, 7E2 with RTS/CTS, canonical input with echo, output
// post-processing, and software flow control set the way the setup keeps it.
termios cooked_line()
{
    termios line{};
    cfsetospeed(&line, B9600);
    cfsetispeed(&line, B9600);
    line.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL | CREAD;
    line.c_iflag = ICRNL | IXON | IXOFF | IXANY | BRKINT | INPCK | IMAXBEL;
    line.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL;
    line.c_oflag = OPOST | ONLCR;
    line.c_line = 3;
    for (std::size_t i = 0; i < NCCS; ++i) {
        line.c_cc[i] = static_cast<cc_t>(0x40 + i);
    }
    return line;
}

class SetupLineSeam : public testing::Test {
protected:
    FakeSystem fake;
    int port = -1;

    void SetUp() override
    {
        fake.ports[PORT].settings = cooked_line();
        port = fake.open(PORT, 0);
        fake.calls.clear();
    }
};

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
    EXPECT_EQ(line.c_iflag, tcflag_t{IXOFF | IXANY | INPCK | IMAXBEL});
    EXPECT_EQ(line.c_lflag, tcflag_t{ECHOE | ECHOK | ECHOCTL});
    EXPECT_EQ(line.c_oflag, tcflag_t{ONLCR});
    EXPECT_EQ(line.c_line, 3);

    const termios before = cooked_line();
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

} // namespace
