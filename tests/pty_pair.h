// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// A pseudo-terminal pair standing in for a serial port: the test plays the
// adapter on the master side and hands the slave's descriptor to the tool's
// code. The slave is opened by its own path, non-blocking and with O_NOCTTY,
// so it never becomes the test's controlling terminal.
#pragma once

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
    int slave() const { return slave_; }

    // What the adapter sends: returns once the bytes wait in the slave's
    // input queue, so a non-blocking read on the slave will find them.
    bool send(std::string_view bytes);

    // Everything the slave side has written so far, waiting up to a second
    // for at least `at_least` bytes.
    std::string received(std::size_t at_least);

private:
    int master_ = -1;
    int slave_ = -1;
    std::string error_;
};
