// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// A pseudo-terminal pair standing in for a serial port: the adapter's side
// is the master, and the slave is what the tool's code is handed (by its
// descriptor in the unit tests, by its path through the sandbox's /dev).
// Both ends are opened non-blocking and with O_NOCTTY, so the slave never
// becomes the controlling terminal of whoever holds it; the pair starts raw
// both ways, so bytes cross unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // Empty when the pair is usable; otherwise why it could not be had.
    const std::string& error() const { return error_; }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }

    // What the adapter sends: returns once the bytes wait in the slave's
    // input queue, so a non-blocking read on the slave will find them.
    bool send(std::string_view bytes);

    // Everything the slave side has written so far, waiting up to a second
    // for at least `at_least` bytes.
    std::string received(std::size_t at_least);

    // Closes both ends, as a device that goes away would.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::string error_;
};

// Waits (up to a second) until at least `count` bytes wait in the input queue
// of the terminal `descriptor`; the kernel hands bytes from a pty's master to
// its slave asynchronously. False if they never came.
bool wait_until_queued(int descriptor, std::size_t count);
