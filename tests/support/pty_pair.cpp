// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "pty_pair.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Gives a test both ends of a raw pseudo-terminal: bytes written to the master are waited for on
// the slave, and replies are collected from the master. Both descriptors are non-blocking, so
// waiting is done by polling with time limits. A failed setup leaves its reason in error_, and the
// destructor closes whatever was opened.
int queued(int descriptor)
{
    int count = 0;
    return ioctl(descriptor, FIONREAD, &count) == 0 ? count : 0;
}

} // namespace

PtyPair::PtyPair()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return;
    }
    const char* name = ptsname(master_);
    slave_path_ = name == nullptr ? "" : name;
    slave_ = name == nullptr ? -1 : open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error_ = std::string("cannot open the pseudo-terminal's slave: ") + std::strerror(errno);
        return;
    }
    // Without raw mode the line would echo input back to the master, translate CR and hold bytes
    // until a line ends.
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
}

PtyPair::~PtyPair() { hang_up(); }

void PtyPair::hang_up()
{
    // Resetting to -1 lets the destructor run after an explicit hang-up without closing a reused
    // descriptor number.
    if (slave_ >= 0) {
        close(slave_);
        slave_ = -1;
    }
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

bool wait_until_queued(int descriptor, std::size_t count)
{
    for (int waited_ms = 0; waited_ms < 1000; ++waited_ms) {
        if (static_cast<std::size_t>(queued(descriptor)) >= count) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

bool PtyPair::send(std::string_view bytes)
{
    // Unread bytes count too: with 3 queued, sending 5 waits for 8. A reader draining the slave
    // meanwhile can make the wait time out.
    const auto before = static_cast<std::size_t>(queued(slave_));
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    return wait_until_queued(slave_, before + bytes.size());
}

std::string PtyPair::received(std::size_t at_least)
{
    std::string bytes;
    for (;;) {
        pollfd ready{master_, POLLIN, 0};
        const bool enough = bytes.size() >= at_least;
        // Once enough has come, a short look for anything more than that.
        if (poll(&ready, 1, enough ? 20 : 1000) <= 0) {
            return bytes;
        }
        std::array<char, 256> chunk{};
        const ssize_t count = read(master_, chunk.data(), chunk.size());
        if (count <= 0) {
            return bytes;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(count));
    }
}
