// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "serial_line.h"

#include <array>
#include <cstdio>

#include <fcntl.h>

namespace {

// The termios flag macros are ints, or unsigned where the top bit is set
// (CRTSCTS); the flag words are tcflag_t. unsigned long holds either on
// 32-bit and 64-bit targets alike.
constexpr tcflag_t bits(unsigned long flags) { return static_cast<tcflag_t>(flags); }

void set(tcflag_t& word, unsigned long flags) { word |= bits(flags); }
void clear(tcflag_t& word, unsigned long flags) { word &= ~bits(flags); }

} // namespace

int open_port(int index)
{
    std::array<char, sizeof "/dev/ttyS-2147483648"> path{};
    std::snprintf(path.data(), path.size(), "/dev/ttyS%d", index);
    return open(path.data(), O_RDWR | O_NONBLOCK);
}

termios line_settings(termios settings)
{
    cfsetospeed(&settings, LINE_SPEED);
    cfsetispeed(&settings, LINE_SPEED);

    set(settings.c_cflag, CREAD | CLOCAL);
    clear(settings.c_cflag, CSIZE);
    set(settings.c_cflag, CS8);
    clear(settings.c_cflag, PARENB);
    clear(settings.c_cflag, CSTOPB);
    clear(settings.c_cflag, CRTSCTS);

    // IXOFF and IXANY are left as the device has them.
    clear(settings.c_iflag, IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    clear(settings.c_lflag, ISIG | ICANON | ECHO | ECHONL | IEXTEN);
    clear(settings.c_oflag, OPOST);

    // The descriptor is non-blocking, so these never make a read wait.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 1;
    return settings;
}

void setup_line(int descriptor)
{
    termios settings{};
    if (tcgetattr(descriptor, &settings) != 0) {
        return;
    }
    settings = line_settings(settings);
    // At once: no wait for output to drain, no flush of either queue.
    tcsetattr(descriptor, TCSANOW, &settings);
}
