// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "pty_pair.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Opens a pseudo-terminal and moves bytes across it for a test. The constructor must grant and
// unlock the master before the slave can be opened; at the first failure it stores the reason and
// returns, so check error() before using the pair. send writes to the master and watches the
// slave's queue, while received drains the master.
PtyPair::PtyPair()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error_ = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return;
    }
    const char* name = ptsname(master_);
    slave_ = name == nullptr ? -1 : open(name, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (slave_ < 0) {
        error_ = std::string("cannot open the pseudo-terminal's slave: ") + std::strerror(errno);
        return;
    }
    // Raw both ways, so bytes cross unchanged and arrive without a newline.
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
}

// Either descriptor may still be -1 after a constructor that stopped early.
PtyPair::~PtyPair()
{
    if (slave_ >= 0) {
        close(slave_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

bool PtyPair::send(std::string_view bytes)
{
    // Bytes already waiting are counted first: with 7 unread, sending 7 more waits for 14. Nothing
    // may read the slave meanwhile, or the growth is missed and send returns false after about a
    // second.
    int queued_before = 0;
    ioctl(slave_, FIONREAD, &queued_before);
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    // The kernel hands bytes from master to slave asynchronously.
    for (int waited_ms = 0; waited_ms < 1000; ++waited_ms) {
        int queued = 0;
        ioctl(slave_, FIONREAD, &queued);
        if (static_cast<std::size_t>(queued - queued_before) >= bytes.size()) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// The wait starts anew with each chunk, and the call ends only when the line falls quiet or a read
// brings nothing.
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
        char chunk[256];
        const ssize_t count = read(master_, chunk, sizeof chunk);
        if (count <= 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}
