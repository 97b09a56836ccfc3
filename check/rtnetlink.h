// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The few parts of the kernel's rtnetlink interface the link's reader uses,
// written out (the constants in lower case, since the kernel's headers make
// macros of the same names in upper case): the musl builds see no kernel headers, and these are the
// kernel's stable user-space ABI (message and attribute layouts, attribute
// numbers), which a kernel only ever adds to. The unit tests hold every one
// against the kernel's own headers (tests/unit/check_link_test.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtnl {

// <linux/netlink.h>
inline constexpr int netlink_route = 0;
struct nlmsghdr {
    std::uint32_t nlmsg_len;
    std::uint16_t nlmsg_type;
    std::uint16_t nlmsg_flags;
    std::uint32_t nlmsg_seq;
    std::uint32_t nlmsg_pid;
};
struct nlmsgerr {
    int error;
    nlmsghdr msg;
};
struct sockaddr_nl {
    unsigned short nl_family;
    unsigned short nl_pad;
    std::uint32_t nl_pid;
    std::uint32_t nl_groups;
};
inline constexpr std::uint16_t nlmsg_error = 2;
inline constexpr std::uint16_t nlm_f_request = 1;
inline constexpr std::uint16_t nla_type_mask = 0x3fff; // less the nested and byte-order flags
inline constexpr std::size_t nlmsg_hdrlen = 16;        // the header, aligned to 4

// <linux/rtnetlink.h>
inline constexpr std::uint16_t rtm_newlink = 16;
inline constexpr std::uint16_t rtm_getlink = 18;
struct ifinfomsg {
    unsigned char ifi_family;
    unsigned char ifi_pad;
    unsigned short ifi_type;
    int ifi_index;
    unsigned ifi_flags;
    unsigned ifi_change;
};
struct rtattr {
    unsigned short rta_len;
    unsigned short rta_type;
};

// <linux/if_link.h>
inline constexpr unsigned short ifla_ifname = 3;
inline constexpr unsigned short ifla_linkinfo = 18;
inline constexpr unsigned short ifla_stats64 = 23;
inline constexpr unsigned short ifla_info_kind = 1;
inline constexpr unsigned short ifla_info_data = 2;
inline constexpr unsigned short ifla_info_xstats = 3;
// The first of struct rtnl_link_stats64's fields, in its order; later
// kernels add fields after them.
struct link_stats64 {
    std::uint64_t rx_packets;
    std::uint64_t tx_packets;
    std::uint64_t rx_bytes;
    std::uint64_t tx_bytes;
    std::uint64_t rx_errors;
    std::uint64_t tx_errors;
};

// <linux/if.h>
inline constexpr unsigned iff_up = 0x1;
inline constexpr unsigned iff_running = 0x40;
inline constexpr std::size_t ifnamsiz = 16;

// <linux/can/netlink.h>
inline constexpr unsigned short ifla_can_bittiming = 1;
inline constexpr unsigned short ifla_can_state = 4;
inline constexpr unsigned short ifla_can_berr_counter = 8;
struct can_bittiming_head {
    std::uint32_t bitrate; // the first field of struct can_bittiming
};
struct can_berr_counter {
    std::uint16_t txerr;
    std::uint16_t rxerr;
};
struct can_device_stats {
    std::uint32_t bus_error;
    std::uint32_t error_warning;
    std::uint32_t error_passive;
    std::uint32_t bus_off;
    std::uint32_t arbitration_lost;
    std::uint32_t restarts;
};

} // namespace rtnl
