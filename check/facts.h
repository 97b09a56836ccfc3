// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// What find-can-port-check finds out about each port, without opening it:
// the model the readers fill in (ports.h, processes.h, accounts.h, all of
// it at once with look.h) and the verdict judges.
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
#include "scan.h" // PORT_COUNT: the ports find-can-port scans

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <sys/types.h>

inline constexpr unsigned SERIAL_MAJOR = 4;
inline constexpr unsigned SERIAL_MINOR_BASE = 64; // ttyS<n> is 4:(64 + n)
// Unix 98 pseudo-terminal slaves, /dev/pts/N: majors 136 to 143.
inline constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
inline constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
// The most supplementary groups the kernel keeps for a process (NGROUPS_MAX).
inline constexpr std::size_t MAX_GROUPS = 65536;

// Where the check looks. Users always get the system's own; the tests hand
// it a made tree (`top` is what /.dockerenv and the like are under).
struct Roots {
    const char* dev = "/dev";
    const char* sys = "/sys";
    const char* proc = "/proc";
    const char* run = "/run";
    const char* etc = "/etc";
    const char* usr = "/usr";
    const char* top = "";
    const char* lib = "/lib"; // /lib/systemd/system, where /usr is not merged
};

// Who runs the check.
struct Caller {
    uid_t uid = 0;
    Text name;
    bool groups_known = true;                   // false when getgroups(2) failed
    std::array<gid_t, MAX_GROUPS + 1> groups{}; // the session's groups, the primary one among them
    std::size_t group_count = 0;
    dev_t terminal = 0; // the terminal the check runs on (its standard input, output or error), or 0

    [[nodiscard]] bool has_group(gid_t group) const;
};

// At most N of something, and a count of those past them.
template <typename T, std::size_t N> class Bounded {
public:
    void add(const T& item)
    {
        if (count_ < N) {
            items_.at(count_++) = item;
        } else {
            more_ += 1;
        }
    }
    [[nodiscard]] std::span<const T> items() const { return {items_.data(), count_}; }
    [[nodiscard]] std::size_t size() const { return count_; }
    [[nodiscard]] std::size_t more() const { return more_; }
    [[nodiscard]] const T& operator[](std::size_t index) const { return items_.at(index); }

private:
    std::array<T, N> items_{};
    std::size_t count_ = 0;
    std::size_t more_ = 0;
};

struct Holder {
    int pid = 0;
    Text command; // /proc/<pid>/comm, as the process named itself
};

// A USB device behind a tty, from sysfs.
struct Usb {
    bool present = false;
    Text vendor;  // idVendor, "0403"
    Text product; // idProduct, "6001"
    Text manufacturer;
    Text product_name;
    Text serial;
};

// What was found about one serial device: one of the ports find-can-port
// scans (index 0 to 8), or another tty of the kernel (index -1).
struct PortFacts {
    int index = -1;
    Text name; // the node's name under /dev: "ttyS2", "ttyUSB0"
    // The device node /dev/<name>.
    bool node_exists = false;
    bool node_is_link = false; // a symbolic link; the facts are of what it names
    mode_t mode = 0;           // file type and permissions
    Text owner;
    Text group;
    gid_t group_id = 0;
    bool may_open = false;        // read-write, for the caller (access(2))
    bool in_group = false;        // the caller's session has the node's group
    bool group_lists_you = false; // /etc/group lists the caller in it
    bool groups_known = true;     // the caller's session groups could be read
    // The tty the node opens, as the kernel names it ("ttyS2" itself, or what
    // its device number is), and that number, by which its holders are
    // known: a character node's own, else the port's. The name is empty
    // where the node is no tty of the kernel's.
    Text tty;
    dev_t device = 0;
    // The node is a pseudo-terminal's slave (socat and ser2net make one at
    // a ttyS path): no UART, but a program may relay it to a serial line.
    Holder relay; // the program that holds its master (pid 0: none seen), so no other program
    bool pseudo_terminal = false;
    // The kernel's view of that tty, from sysfs.
    bool in_kernel = false;  // /sys/class/tty/<tty> exists
    bool has_device = false; // with a device behind it: not a virtual console
    Reading type;            // the serial core's UART type; 0: no UART behind the node
    // The UART's clock in Hz. The kernel prints it as a signed int, so a
    // clock of 2^31 Hz or more reads back negative; this is the clock itself.
    Reading uartclk;
    Text driver;
    Trouble driver_trouble = Trouble::missing;
    Usb usb;
    bool console = false;
    // Its other names under /dev/serial.
    Bounded<Text, 2> by_id;
    Bounded<Text, 2> by_path;
    // Other programs.
    Bounded<Holder, 4> holders;
    int last_holder = 0;  // the process last counted, once for all its descriptors
    int login_pid = 0;    // a getty's or a session's, as /run/utmp records it on this line
    bool session = false; // /run/utmp records a session logged in on this line
    // serial-getty@<name>.service, as systemd would take it (ports.cpp):
    // enabled by a link in a target's .wants folder, unless it is masked.
    bool getty_enabled = false;
    bool getty_masked = false; // a link is there, but the unit, its template or the link is masked
    Text getty_link;           // the link that enables it, as the system names it: "/etc/systemd/system/..."
    Text units_unreadable;     // a unit folder that could not be read, so whether a getty is enabled is not known
    // /run/lock/LCK..<name>
    bool lock_exists = false;
    Trouble lock_trouble = Trouble::none; // why its pid could not be read
    enum class LockOwner : std::uint8_t { alive, gone, unknown } lock_owner = LockOwner::alive;
    int lock_pid = 0;
};

inline constexpr std::array<std::string_view, 3> LOCK_OWNER_CODES{"alive", "gone", "unknown"};

// What a node is, by its file type.
enum class NodeKind : std::uint8_t { character_device, regular_file, directory, fifo, block_device, socket, other };
struct NodeKindRow {
    std::string_view code;  // for scripts
    std::string_view words; // for a sentence
};
inline constexpr std::array<NodeKindRow, 7> NODE_KINDS{{
    {"character device", "a character device"},
    {"regular file", "a regular file"},
    {"directory", "a directory"},
    {"fifo", "a FIFO"},
    {"block device", "a block device"},
    {"socket", "a socket"},
    {"other", "not a device"},
}};
NodeKind kind_of(mode_t mode);
constexpr const NodeKindRow& row_of(NodeKind kind) { return NODE_KINDS.at(static_cast<std::size_t>(kind)); }

// Programs that take serial ports on their own, looked for among the
// running processes (by the name a process gives itself) and, for brltty,
// among the installed files.
enum class Program : std::uint8_t { modem_manager, brltty, gpsd, count };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(Program::count)> PROGRAM_NAMES{"ModemManager",
                                                                                                      "brltty", "gpsd"};

// Login programs, by the name a process gives itself: one on a port reads
// whatever arrives there as a user's input.
inline constexpr std::array<std::string_view, 5> GETTY_NAMES{"agetty", "getty", "mgetty", "mingetty", "login"};

// What the machine is, beside its ports.
struct Surroundings {
    int hidden_processes = 0; // whose open files the caller may not read
    bool hidepid = false;     // /proc hides other users' processes altogether
    // What a scan's safety is judged from, and whether it could be read.
    Trouble consoles_trouble = Trouble::none; // /proc/consoles
    Trouble logins_trouble = Trouble::none;   // /run/utmp
    bool processes_listed = true;             // /proc lists a process (the check itself): else it is not mounted
    bool others_hidden = false;               // hidepid hides other users' processes from this caller
    dev_t caller_terminal = 0;                // the caller's terminal (Caller::terminal), for the advice
    std::array<int, static_cast<std::size_t>(Program::count)> running{}; // a pid of each, or 0
    bool brltty_installed = false;
    Text container; // what says this is a container: "/.dockerenv", "docker in /proc/1/cgroup"
    bool wsl = false;
    // The port the boot's scan found the adapter on (0 to 8), from
    // /run/can-port; missing where no scan found one.
    Reading found_port;
};

// Every serial device of the machine, in one array: the nine ports, then
// the others in the order of their names; those that find no room are
// counted.
inline constexpr std::size_t MAX_OTHER_DEVICES = 32;
class Devices {
public:
    [[nodiscard]] PortFacts& port(std::size_t index) { return every_.at(index); }
    [[nodiscard]] const PortFacts& port(std::size_t index) const { return every_.at(index); }
    [[nodiscard]] std::span<PortFacts, PORT_COUNT> ports() { return std::span(every_).first<PORT_COUNT>(); }
    [[nodiscard]] std::span<const PortFacts, PORT_COUNT> ports() const { return std::span(every_).first<PORT_COUNT>(); }
    [[nodiscard]] std::span<const PortFacts> others() const
    {
        return std::span(every_).subspan(PORT_COUNT, other_count_);
    }
    [[nodiscard]] std::span<PortFacts> all() { return std::span(every_).first(PORT_COUNT + other_count_); }
    [[nodiscard]] std::size_t more_others() const { return more_others_; }
    // A device that is not one of the ports, in its place by name.
    void add_other(const PortFacts& facts);

private:
    std::array<PortFacts, PORT_COUNT + MAX_OTHER_DEVICES> every_{};
    std::size_t other_count_ = 0;
    std::size_t more_others_ = 0;
};
