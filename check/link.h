// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The CAN link's vital signs: the interface find-can-port-link.service
// brought up on the adapter's port, as the kernel tells them over rtnetlink
// (RTM_GETLINK, the request `ip -details -statistics link show` makes): up
// or not, the CAN state, the bit rate, frames, bytes and errors each way,
// and the CAN counters (bus errors, error-warning, error-passive, bus-off,
// restarts). Netlink rather than `ip -json`: the kernel's own answer, with
// no program run and no text made for people parsed back.
//
// The interface's name comes from /run/find-can-port-link/interface, which
// the link unit writes when it starts and which goes with its runtime
// folder when it stops, read as any file others may have written
// (input.h); beside it, recoveries counts the times the unit brought the
// link back, bus-offs and last-bus-off the bus-offs it saw across its
// reattaches (the kernel's own count begins again with each new interface)
// and when it saw the last, and state the CAN state it saw last with the
// second it first saw it (the kernel keeps no time for a state), which
// counts only while the kernel tells that state. What the kernel does not tell
// stays unknown, never 0: Debian 11's slcan driver (Linux 5.10) is no CAN
// device of the kernel's CAN core, so it reports no CAN state or counters
// at all; a driver that keeps no error counters gives none.
#pragma once

#include "facts.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The kernel's CAN states (enum can_state), in its order.
enum class CanState : std::uint8_t { error_active, error_warning, error_passive, bus_off, stopped, sleeping, count };
inline constexpr std::size_t CAN_STATE_COUNT = static_cast<std::size_t>(CanState::count);
inline constexpr std::array<std::string_view, CAN_STATE_COUNT> CAN_STATE_CODES{
    "error_active", "error_warning", "error_passive", "bus_off", "stopped", "sleeping"};

// What the link is, as far as it could be seen.
enum class LinkPresence : std::uint8_t {
    none,       // no /run/find-can-port-link/interface: no link unit runs
    unreadable, // it is there, but names no interface (trouble says why)
    gone,       // it names an interface the kernel does not have
    unanswered, // the kernel could not be asked (netlink failed)
    present,    // the kernel answered for it
};

struct LinkStats {
    std::uint64_t rx_frames = 0;
    std::uint64_t tx_frames = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_errors = 0;
    std::uint64_t tx_errors = 0;
};

// The CAN core's own counters (struct can_device_stats).
struct CanCounters {
    std::uint32_t bus_error = 0;
    std::uint32_t error_warning = 0;
    std::uint32_t error_passive = 0;
    std::uint32_t bus_off = 0;
    std::uint32_t arbitration_lost = 0;
    std::uint32_t restarts = 0;
};

// The latest time taken from the link unit's files: 9999-12-31 23:59:59 UTC,
// in seconds since the epoch, so that a year has four digits.
inline constexpr std::int64_t LATEST_TIME = 253402300799;

struct LinkFacts {
    LinkPresence presence = LinkPresence::none;
    Trouble trouble = Trouble::none; // why the interface's name could not be read
    Text name;                       // the interface's, as the link unit wrote it
    Reading recoveries;              // the times the link unit brought it back
    Reading bus_offs;                // the bus-offs the link unit saw, across its reattaches
    Reading last_bus_off;            // when it saw the last, in seconds since the epoch
    // When the link unit saw the interface come into the state the kernel
    // tells now, in seconds since the epoch; unknown (missing) where its
    // record is of another state or the kernel tells none, else why its
    // file could not be taken.
    Reading state_since;
    // From the kernel, each with whether it told it.
    bool up = false;      // IFF_UP: set up
    bool running = false; // IFF_RUNNING: the driver says it carries frames
    Text kind;            // the link's kind ("can"); empty where it has none
    bool stats_known = false;
    LinkStats stats;
    bool state_known = false;
    CanState state = CanState::error_active;
    bool bitrate_known = false;
    std::uint32_t bitrate = 0; // bit/s
    bool counters_known = false;
    CanCounters counters;
    bool berr_known = false; // the controller's error counters now
    std::uint16_t tx_error_count = 0;
    std::uint16_t rx_error_count = 0;
};

// The facts of one RTM_NEWLINK message (its netlink header included) into
// `link`; false where it is not one or is cut short. Every length is
// checked against what holds it: a message is input like any other.
bool parse_link_message(std::span<const std::byte> message, LinkFacts& link);

// The link unit's record of the state ("error_active 1799089201"): its time
// where it is the state `link` has from the kernel.
Reading state_since(std::string_view record, const LinkFacts& link);

// The link unit's files and, where they name an interface, the kernel's answer.
LinkFacts read_link(const Roots& roots);
