// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check: why a port can or cannot carry the adapter, found
// without opening any port.
//
// Everything comes from files any user may read and that the kernel answers
// without touching the UART: stat(2) and access(2) on the device node, the
// serial driver's attributes under /sys/class/tty/ttyS<n>/, /proc/consoles,
// the open files under /proc/<pid>/fd, the lock directory, and /etc/passwd
// and /etc/group for the names. No tty is opened, locked or written.
//
// Like the tool it is built without a C++ runtime (the musl builds), so it
// allocates nothing: fixed buffers, printf.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

#include <sys/types.h>

inline constexpr int CHECK_PORT_COUNT = 9; // /dev/ttyS0 ... /dev/ttyS8, the tool's ports
inline constexpr unsigned long WANTED_BAUD = 2000000;
// Both ends of an 8N1 line sample each bit in its middle; 2 % off on one side
// is what a UART is commonly specified to tolerate.
inline constexpr double TOLERANCE_PERCENT = 2.0;

// Where the check looks. Users always get the system's own; the tests hand
// it a made tree.
struct Roots {
    const char* dev = "/dev";
    const char* sys = "/sys";
    const char* proc = "/proc";
    const char* run = "/run";
    const char* etc = "/etc";
};

using Name = std::array<char, 64>;

// Who runs the check.
struct Caller {
    uid_t uid = 0;
    Name name{};
    std::array<gid_t, 64> groups{}; // the session's groups, the primary one among them
    std::size_t group_count = 0;
};

struct Holder {
    int pid = 0;
    Name command{};
};

// What was found about one port.
struct PortFacts {
    int index = 0;
    // The device node /dev/ttyS<index>.
    bool node_exists = false;
    mode_t mode = 0; // file type and permissions
    unsigned major = 0;
    unsigned minor = 0;
    Name owner{};
    Name group{};
    bool may_open = false;        // read-write, for the caller (access(2))
    bool in_group = false;        // the caller's session has the node's group
    bool group_lists_you = false; // /etc/group lists the caller in it
    // The serial driver's view, from sysfs.
    bool in_kernel = false;    // /sys/class/tty/ttyS<index> exists
    int type = 0;              // the driver's UART type; 0: no UART behind the node
    unsigned long uartclk = 0; // Hz
    Name driver{};
    bool console = false;
    // Other programs.
    std::array<Holder, 4> holders{};
    std::size_t holder_count = 0;
    int lock_pid = 0; // from /run/lock/LCK..ttyS<index>; 0: no lock file
    bool lock_stale = false;
};

// The reasons a port cannot carry the adapter, in the order they are told.
enum class Reason {
    no_node,
    not_a_device,
    not_serial,
    not_in_kernel,
    no_uart,
    too_slow,
    inexact_speed,
    console,
    held_open,
    locked,
    denied,
    count
};

enum class Verdict { can, might, cannot };

struct Assessment {
    Verdict verdict = Verdict::can;
    std::array<bool, static_cast<std::size_t>(Reason::count)> reasons{};
};

// The speed the generic 8250 driver really sets when asked for 2000000 on a
// UART clocked at `uartclk`, or 0 where it refuses the speed and keeps the
// line's old one. It accepts up to about 1 % over uartclk / 16 and writes the
// divisor round(uartclk / (16 * 2000000)).
constexpr unsigned long speed_for_2000000(unsigned long uartclk)
{
    const unsigned long long base = uartclk / 16;
    if (base * 101 < WANTED_BAUD * 100ULL) {
        return 0;
    }
    const unsigned long long divisor = (uartclk + 16 * WANTED_BAUD / 2) / (16 * WANTED_BAUD);
    return static_cast<unsigned long>(base / divisor);
}

// Whether the port's driver leaves the divisor to the 8250 core (so the
// speed above is the one it sets).
bool generic_8250(const PortFacts& facts);

Caller current_caller(const Roots& roots);
PortFacts gather(const Roots& roots, const Caller& caller, int index);
// Fills in the holders of every port from /proc/<pid>/fd; returns how many
// processes' open files the caller could not read.
int find_holders(const Roots& roots, std::array<PortFacts, CHECK_PORT_COUNT>& ports);
Assessment assess(const PortFacts& facts);

// One port's entry: its path and verdict, every reason, then the facts.
void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment);
// The summary line. Returns the exit status: 0 when a port can (or might)
// carry the adapter, 1 when none can.
int print_summary(std::FILE* out, const std::array<PortFacts, CHECK_PORT_COUNT>& ports,
                  const std::array<Assessment, CHECK_PORT_COUNT>& assessments, int hidden_processes);
