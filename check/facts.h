// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// What find-can-port-check finds out about each port, without opening it.
//
// Everything comes from files any user may read and that the kernel answers
// without touching the UART: lstat(2), stat(2) and access(2) on the device
// node, the serial driver's attributes under /sys/class/tty/ttyS<n>/,
// /proc/consoles, stat(2) of the open files under /proc/<pid>/fd, the lock
// directory, and /etc/passwd and /etc/group for the names. No tty is opened,
// locked or written. Ports are known by their device number (major 4, minor
// 64 + n), never by the text of a path: a node of another number, an alias
// node, a deleted one, or a file named /dev/ttyS0 in another mount namespace
// is told for what it is.
//
// Like the tool it is built without a C++ runtime (the musl builds): fixed
// buffers, and the C library's own for lines of any length.
#pragma once

#include "input.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/types.h>

inline constexpr int CHECK_PORT_COUNT = 9; // /dev/ttyS0 ... /dev/ttyS8, the tool's ports
inline constexpr unsigned SERIAL_MAJOR = 4;
inline constexpr unsigned SERIAL_MINOR_BASE = 64; // ttyS<n> is 4:(64 + n)
// The most supplementary groups the kernel keeps for a process (NGROUPS_MAX).
inline constexpr std::size_t MAX_GROUPS = 65536;

// Where the check looks. Users always get the system's own; the tests hand
// it a made tree.
struct Roots {
    const char* dev = "/dev";
    const char* sys = "/sys";
    const char* proc = "/proc";
    const char* run = "/run";
    const char* etc = "/etc";
};

// Who runs the check.
struct Caller {
    uid_t uid = 0;
    Text name;
    bool groups_known = true;                   // false when getgroups(2) failed
    std::array<gid_t, MAX_GROUPS + 1> groups{}; // the session's groups, the primary one among them
    std::size_t group_count = 0;

    [[nodiscard]] bool has_group(gid_t group) const;
};

struct Holder {
    int pid = 0;
    Text command; // /proc/<pid>/comm, as the process named itself
};

// A number read from sysfs, or why it could not be.
struct Reading {
    std::int64_t value = 0;
    Trouble trouble = Trouble::missing;
    [[nodiscard]] bool known() const { return trouble == Trouble::none; }
};

// What was found about one port.
struct PortFacts {
    int index = 0;
    // The device node /dev/ttyS<index>.
    bool node_exists = false;
    bool node_is_link = false; // a symbolic link; the facts are of what it names
    mode_t mode = 0;           // file type and permissions
    unsigned major = 0;
    unsigned minor = 0;
    Text owner;
    Text group;
    bool may_open = false;        // read-write, for the caller (access(2))
    bool in_group = false;        // the caller's session has the node's group
    bool group_lists_you = false; // /etc/group lists the caller in it
    bool groups_known = true;     // the caller's session groups could be read
    // The serial port the node opens: ttyS<index> itself, or the one its
    // device number names; `device` is that port's number, by which its
    // holders are known.
    int device_port = 0;
    dev_t device = 0;
    // The serial driver's view of that port, from sysfs.
    bool in_kernel = false; // /sys/class/tty/ttyS<device_port> exists
    Reading type;           // the driver's UART type; 0: no UART behind the node
    // The UART's clock in Hz. The kernel prints it as a signed int, so a
    // clock of 2^31 Hz or more reads back negative; this is the clock itself.
    Reading uartclk;
    Text driver;
    Trouble driver_trouble = Trouble::missing;
    bool console = false;
    // Other programs.
    std::array<Holder, 4> holders{};
    std::size_t holder_count = 0; // up to holders.size()
    std::size_t more_holders = 0; // the ones past it
    int last_holder = 0;          // the process last counted, once for all its descriptors
    // /run/lock/LCK..ttyS<index>
    bool lock_exists = false;
    Trouble lock_trouble = Trouble::none; // why its pid could not be read
    int lock_pid = 0;
    enum class LockOwner : std::uint8_t { alive, gone, unknown } lock_owner = LockOwner::alive;
};

Caller current_caller(const Roots& roots);
// Whether /proc is mounted with hidepid: another user's process is then not
// seen at all, neither as a holder nor as a lock's owner.
bool proc_hides_processes(const Roots& roots);
PortFacts gather(const Roots& roots, const Caller& caller, int index, bool hidepid = false);
// Fills in the holders of every port: the processes one of whose open files
// is that port's device. Returns how many processes' open files the caller
// may not read; processes that end during the look are not counted.
int find_holders(const Roots& roots, std::span<PortFacts> ports);
