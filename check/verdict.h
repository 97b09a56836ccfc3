// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// Whether the adapter can be found on a port, and every reason why not,
// judged once from the facts. The assessment carries the figures behind each
// reason (the speed the UART would run at, its error), so that a report only
// prints it and never judges again.
//
// Two tables hold the knowledge: the reasons (each with a stable code and
// whether it rules the port out or only casts doubt on it), and the driver
// rules (which drivers leave the divisor to the 8250 core, whose speed the
// check can work out). A new driver is one row there.
#pragma once

#include "facts.h"
#include "serial_line.h" // LINE_BAUD: the speed find-can-port sets

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Both ends of an 8N1 line sample each bit in its middle; 2 % off on one side
// is what a UART is commonly specified to tolerate.
inline constexpr double TOLERANCE_PERCENT = 2.0;

// The reasons, in the order they are told.
enum class Reason : std::uint8_t {
    no_port,
    no_node,
    not_a_device,
    not_serial,
    pseudo_terminal,
    other_port,
    not_in_kernel,
    no_uart,
    type_unreadable,
    clock_unreadable,
    too_slow,
    inexact_speed,
    driver_unknown,
    own_divisor,
    console,
    held_open,
    locked,
    denied,
    count
};
inline constexpr std::size_t REASON_COUNT = static_cast<std::size_t>(Reason::count);

// `against`: the adapter cannot be found there; `doubt`: it may or may not.
enum class Weight : std::uint8_t { against, doubt };
inline constexpr std::array<std::string_view, 2> WEIGHT_CODES{"against", "doubt"};

struct ReasonRow {
    Reason reason;
    std::string_view code; // stable, for scripts
    Weight weight;
    const char* words; // how each entry that gives it begins, and what the summary calls it
};

inline constexpr std::array<ReasonRow, REASON_COUNT> REASONS{{
    {Reason::no_port, "no_port", Weight::against, "no such port"},
    {Reason::no_node, "no_node", Weight::against, "no device node"},
    {Reason::not_a_device, "not_a_device", Weight::against, "not a serial port"},
    {Reason::not_serial, "not_serial", Weight::against, "not a serial port"},
    {Reason::pseudo_terminal, "pseudo_terminal", Weight::doubt, "a pseudo-terminal, not a UART"},
    {Reason::other_port, "other_port", Weight::doubt, "another device's node"},
    {Reason::not_in_kernel, "not_in_kernel", Weight::against, "no such port in the kernel"},
    {Reason::no_uart, "no_uart", Weight::against, "no UART behind the node"},
    {Reason::type_unreadable, "type_unreadable", Weight::doubt, "UART type unreadable"},
    {Reason::clock_unreadable, "clock_unreadable", Weight::doubt, "clock unreadable"},
    {Reason::too_slow, "too_slow", Weight::against, "too slow for the adapter"},
    {Reason::inexact_speed, "inexact_speed", Weight::against, "the wrong speed for the adapter"},
    {Reason::driver_unknown, "driver_unknown", Weight::doubt, "driver unknown"},
    {Reason::own_divisor, "own_divisor", Weight::doubt, "a driver that sets its own speed"},
    {Reason::console, "console", Weight::against, "the system console"},
    {Reason::held_open, "held_open", Weight::against, "in use by another program"},
    {Reason::locked, "locked", Weight::against, "locked by another program"},
    {Reason::denied, "denied", Weight::against, "not permitted"},
}};

constexpr const ReasonRow& row_of(Reason reason) { return REASONS.at(static_cast<std::size_t>(reason)); }

// How a driver turns LINE_BAUD into a divisor.
enum class SpeedRule : std::uint8_t {
    divisor_8250, // the 8250 core's: uartclk / 16 / round(uartclk / (16 * baud))
    own,          // the driver chooses its own clock or divisor: not known here
};

struct DriverRule {
    std::string_view driver;
    SpeedRule rule;
};

// serial8250: ISA and platform ports; serial: the PCI and PnP 8250 drivers;
// of_serial: 8250-compatible ports from the device tree.
inline constexpr std::array<DriverRule, 3> DRIVER_RULES{{
    {"serial8250", SpeedRule::divisor_8250},
    {"serial", SpeedRule::divisor_8250},
    {"of_serial", SpeedRule::divisor_8250},
}};

SpeedRule rule_for(std::string_view driver);

// The speed the 8250 core really sets when asked for LINE_BAUD on a UART
// clocked at `uartclk` Hz, or 0 where it refuses the speed and keeps the
// line's old one. It accepts up to about 1 % over uartclk / 16 and writes the
// divisor round(uartclk / (16 * LINE_BAUD)). Total: every clock the kernel can
// show (an unsigned int) gives an answer, 0 and the largest included.
constexpr std::uint32_t speed_for_line(std::uint32_t uartclk)
{
    const std::uint64_t base = uartclk / 16U;
    if (base * 101 < std::uint64_t{LINE_BAUD} * 100) {
        return 0;
    }
    // base >= 1980199 here, so the divisor is at least 1.
    const std::uint64_t divisor = (std::uint64_t{uartclk} + 16ULL * LINE_BAUD / 2) / (16ULL * LINE_BAUD);
    return static_cast<std::uint32_t>(base / divisor);
}

enum class Verdict : std::uint8_t { can, might, cannot };
struct VerdictRow {
    std::string_view code;  // for scripts
    std::string_view words; // what a port's entry says
};
inline constexpr std::array<VerdictRow, 3> VERDICTS{{
    {"can", "the adapter can be found here"},
    {"may", "the adapter may be found here"},
    {"cannot", "the adapter cannot be found here"},
}};

// Why the caller may not open a node, as far as it can be told.
enum class Denial : std::uint8_t {
    none,
    groups_unknown, // the session's groups could not be read
    even_in_group,  // the session has the node's group, and still may not
    log_in_again,   // /etc/group lists the caller in it, the session has it not yet
    not_in_group,   // the group may open it, the caller is not in it
    by_mode,        // neither owner nor group lets the caller
};

// What a port's entry shows below its reasons.
enum class Detail : std::uint8_t {
    none,   // no node: the reason says it all
    node,   // the node alone
    uart,   // the node, and the UART: its kind, clock, driver and speed
    driver, // the node, and the driver of a tty that is no 8250-style UART
};

struct Assessment {
    Verdict verdict = Verdict::can;
    Denial denial = Denial::none;
    Detail detail = Detail::none;
    std::array<bool, REASON_COUNT> reasons{};
    // The line the UART would carry, where the clock and the driver are known.
    bool speed_known = false;
    std::uint32_t clock = 0;    // Hz
    std::uint32_t max_baud = 0; // clock / 16
    std::uint32_t speed = 0;    // what LINE_BAUD becomes; 0: refused, the old speed kept
    double error_percent = 0;   // of speed against LINE_BAUD

    [[nodiscard]] bool has(Reason reason) const { return reasons.at(static_cast<std::size_t>(reason)); }
};

Assessment assess(const PortFacts& facts);

// The reason a port's verdict rests on, for a one-word answer (the metrics'
// reason label): the first told of those with the verdict's weight (against
// for cannot, doubt for may); Reason::count where the port can carry the
// adapter.
Reason leading_reason(const Assessment& assessment);

// What to do next, most important first.
enum class Step : std::uint8_t {
    console,       // a console on a scanned port: find-can-port would write to it
    getty,         // a getty on a scanned port
    permission,    // the caller may not open the ports
    clock,         // UARTs that cannot make LINE_BAUD
    unscanned,     // serial devices find-can-port never scans
    modem_manager, // programs that take ports
    brltty,
    gpsd,
    container, // only the ports it was given
    wsl,       // ttyS0 to ttyS3 are not UARTs there
    no_ports,  // none of the ports has a node: no driver, or a container given none
    count
};
inline constexpr std::size_t STEP_COUNT = static_cast<std::size_t>(Step::count);
inline constexpr std::array<std::string_view, STEP_COUNT> STEP_CODES{
    "console", "getty", "permission", "clock", "unscanned", "modem_manager",
    "brltty",  "gpsd",  "container",  "wsl",   "no_ports"};

using PortSet = std::uint16_t; // bit n: /dev/ttyS<n>

struct Advice {
    std::array<bool, STEP_COUNT> steps{};
    PortSet slow_ports = 0;
    std::uint32_t fastest_slow = 0; // the most any of those can make
    // permission: the first port the caller may not open for want of its
    // group; its denial says whether logging in again is enough.
    int denied_port = -1;
    // getty: how each port's getty is ended. Disabled where its enable link
    // is in /etc/systemd/system, which systemctl disable removes; masked
    // where the link is elsewhere (/run, /usr, /lib: a generator's, a
    // vendor's), which disable cannot remove; stopped where it runs with no
    // unit enabled (started by hand, or by /etc/inittab).
    PortSet getty_disable = 0;
    PortSet getty_mask = 0;
    PortSet getty_stop = 0;
    // Ports with a session on them (/run/utmp's, or the caller's own
    // terminal), which ending the getty with --now ends too.
    PortSet sessions = 0;

    [[nodiscard]] bool has(Step step) const { return steps.at(static_cast<std::size_t>(step)); }
};

// Whether find-can-port may run here at all. It writes its query to every
// port it opens, up to the adapter's, and leaves each at 2000000 raw: on a
// kernel's console that is text in the console and a console line the kernel
// can no longer print on; on a login prompt's line it is input to the prompt
// and a line left unusable to whoever logs in there. Every shipped way to
// scan asks this first (find-can-port-check --safe-to-scan).
enum class Hazard : std::uint8_t {
    console,       // a console of the kernel's, however it was chosen
    getty,         // a getty or login program holds the port
    login,         // /run/utmp records a getty or a session on its line
    getty_enabled, // serial-getty@<port>.service is enabled, so one will
    count
};
inline constexpr std::size_t HAZARD_COUNT = static_cast<std::size_t>(Hazard::count);
inline constexpr std::array<std::string_view, HAZARD_COUNT> HAZARD_CODES{"console", "getty", "login", "getty_enabled"};

// What a scan's safety is judged from that could not be read; while any is
// unseen a scan is never called safe (scan_safety says when one is).
enum class Unseen : std::uint8_t {
    consoles,  // /proc/consoles
    processes, // the processes under /proc
    logins,    // /run/utmp
    units,     // a unit folder of systemd's
    count
};
inline constexpr std::size_t UNSEEN_COUNT = static_cast<std::size_t>(Unseen::count);
struct UnseenRow {
    std::string_view code;  // for scripts: what could not be read
    std::string_view words; // for a sentence
};
inline constexpr std::array<UnseenRow, UNSEEN_COUNT> UNSEEN{{
    {"/proc/consoles", "the kernel's consoles (/proc/consoles)"},
    {"/proc", "the processes that may hold a port (/proc)"},
    {"/run/utmp", "the login records (/run/utmp)"},
    {"units", "the enabled gettys (systemd's unit folders)"},
}};

struct ScanSafety {
    std::array<PortSet, HAZARD_COUNT> ports{}; // the ports each hazard is on
    std::array<bool, UNSEEN_COUNT> unseen{};
    Text units_path;    // with Unseen::units: the entry that could not be read
    PortSet unopened{}; // consoles on ports with no node a scan could open, so no hazard

    [[nodiscard]] PortSet on(Hazard hazard) const { return ports.at(static_cast<std::size_t>(hazard)); }
    [[nodiscard]] bool missed(Unseen what) const { return unseen.at(static_cast<std::size_t>(what)); }
    [[nodiscard]] PortSet any() const;
    [[nodiscard]] bool known() const;
    [[nodiscard]] bool safe() const { return any() == 0 && known(); }
};

// Only a port whose node is a character device is opened by a scan, so only
// there can it do harm.
ScanSafety scan_safety(const Devices& devices, const Surroundings& surroundings);

// The ports' verdicts are one assessment each, in port order.
Advice advise(const Devices& devices, std::span<const Assessment> assessments, const ScanSafety& safety,
              const Surroundings& surroundings);

// A getty, by the name it gives itself.
bool is_getty(std::string_view command);

// The check's exit statuses.
inline constexpr int EXIT_CAN = 0;       // a port can (or might) carry the adapter, and a scan is safe
inline constexpr int EXIT_CANNOT = 1;    // no port can
inline constexpr int EXIT_UNWRITTEN = 2; // the report could not be written, or a usage error
inline constexpr int EXIT_UNSAFE = 3;    // a port can carry the adapter, but a scan is not safe here
inline constexpr int EXIT_UNKNOWN = 4;   // a port can carry the adapter, but whether a scan is safe cannot be told

// --safe-to-scan's: 0 safe, 3 not, 4 cannot tell.
int gate_status(const ScanSafety& safety);

int exit_status(std::span<const Assessment> assessments, const ScanSafety& safety);

// Everything judged: each port, what to do next, the exit status.
struct Judgement {
    std::array<Assessment, PORT_COUNT> ports{};
    PortSet absent = 0; // the ports of which nothing exists, which a short report tells in one line
    ScanSafety safety;
    Advice advice;
    int status = EXIT_CANNOT;
};
Judgement judge(const Devices& devices, const Surroundings& surroundings);
