// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// A scripted stand-in for the system calls the tool makes.
//
// Whatever links the fcp_fake library is linked with -Wl,--wrap for every
// call wrapped at the end of fake_system.cpp (the list is in this folder's
// CMakeLists.txt), so the tool's code stays plain calls. While
// a FakeSystem exists, every wrapped call is answered from its ports and
// recorded in `calls`, one line per call, with the descriptor shown as the
// port's path (or -1). Without one, the calls go to the C library, except that
// opening a real /dev/ttyS* aborts the test binary: on these machines
// /dev/ttyS0 is the console.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <termios.h>

struct FakePort {
    int open_error = 0;             // errno the open fails with; 0: it opens
    std::vector<std::string> reads; // what each read returns in turn; "" or
                                    // past the end: nothing arrived (EAGAIN)
    termios settings{};             // what tcgetattr reports
    bool settings_readable = true;  // false: tcgetattr fails with EIO
};

class FakeSystem {
public:
    FakeSystem();
    ~FakeSystem();
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    std::map<std::string, FakePort> ports; // by path; any other path: ENOENT
    std::vector<std::string> calls;
    std::vector<std::string> opened; // "PATH FLAGS" of every open, in order, whether it succeeded or not
    std::vector<termios> applied;    // every record given to tcsetattr
    int most_open_at_once = 0;

    int open(const char* path, int flags);
    int close(int descriptor);
    long read(int descriptor, void* buffer, unsigned long count);
    long write(int descriptor, const void* buffer, unsigned long count);
    int tcgetattr(int descriptor, termios* settings);
    int tcsetattr(int descriptor, int when, const termios* settings);
    int usleep(unsigned microseconds);

private:
    struct Open {
        std::string path;
        std::size_t reads_done = 0;
    };
    std::map<int, Open> open_;
    int next_descriptor_ = 100;

    std::string name(int descriptor) const;
    FakePort* port(int descriptor);
};
