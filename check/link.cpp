// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rtnetlink.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace rtnl; // the kernel's names, as its headers spell them

// Netlink's attributes and messages are aligned to 4 bytes.
constexpr std::size_t align(std::size_t length) { return (length + 3U) & ~std::size_t{3}; }

// A value of type T at the start of `bytes`, where there is room for it.
template <typename T> bool take(std::span<const std::byte> bytes, T& value)
{
    if (bytes.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(&value, bytes.data(), sizeof(T));
    return true;
}

// The attributes of a block, one at a time; an attribute that claims more
// than the block holds ends the walk.
class Attributes {
public:
    explicit Attributes(std::span<const std::byte> block) : rest_(block) {}
    bool next(unsigned& type, std::span<const std::byte>& payload)
    {
        rtattr header{};
        if (!take(rest_, header) || header.rta_len < sizeof(header) || header.rta_len > rest_.size()) {
            return false;
        }
        type = header.rta_type & static_cast<unsigned>(nla_type_mask);
        payload = rest_.subspan(sizeof(header), header.rta_len - sizeof(header));
        rest_ = rest_.subspan(std::min(rest_.size(), align(header.rta_len)));
        return true;
    }

private:
    std::span<const std::byte> rest_;
};

void read_can_data(std::span<const std::byte> data, LinkFacts& link)
{
    Attributes attributes(data);
    unsigned type = 0;
    std::span<const std::byte> payload;
    while (attributes.next(type, payload)) {
        if (type == ifla_can_state) {
            std::uint32_t state = 0;
            if (take(payload, state) && state < CAN_STATE_COUNT) {
                link.state_known = true;
                link.state = static_cast<CanState>(state);
            }
        } else if (type == ifla_can_bittiming) {
            can_bittiming_head timing{};
            // A driver whose bit rate is set outside the kernel (slcan's
            // S command, sent by slcand) may report none, or 0.
            if (take(payload, timing) && timing.bitrate != 0 && timing.bitrate != UINT32_MAX) {
                link.bitrate_known = true;
                link.bitrate = timing.bitrate;
            }
        } else if (type == ifla_can_berr_counter) {
            can_berr_counter counter{};
            if (take(payload, counter)) {
                link.berr_known = true;
                link.tx_error_count = counter.txerr;
                link.rx_error_count = counter.rxerr;
            }
        }
    }
}

void read_link_info(std::span<const std::byte> info, LinkFacts& link)
{
    Attributes attributes(info);
    unsigned type = 0;
    std::span<const std::byte> payload;
    bool is_can = false;
    std::span<const std::byte> data;
    std::span<const std::byte> xstats;
    while (attributes.next(type, payload)) {
        if (type == ifla_info_kind) {
            const auto* first = reinterpret_cast<const char*>(payload.data()); // NOLINT(*-reinterpret-cast)
            link.kind.assign(std::string_view(first, strnlen(first, payload.size())));
            is_can = link.kind.view() == "can";
        } else if (type == ifla_info_data) {
            data = payload;
        } else if (type == ifla_info_xstats) {
            xstats = payload;
        }
    }
    // The data and the extra statistics are the kind's own: only the CAN
    // core's are read as CAN's.
    if (!is_can) {
        return;
    }
    read_can_data(data, link);
    can_device_stats counters{};
    if (take(xstats, counters)) {
        link.counters_known = true;
        link.counters = {counters.bus_error, counters.error_warning,    counters.error_passive,
                         counters.bus_off,   counters.arbitration_lost, counters.restarts};
    }
}

// One link's answer is a few hundred bytes; its statistics and the CAN
// core's attributes fit many times over.
constexpr std::size_t ANSWER_SIZE = 16384;

} // namespace

bool parse_link_message(std::span<const std::byte> message, LinkFacts& link)
{
    nlmsghdr header{};
    if (!take(message, header) || header.nlmsg_type != rtm_newlink || header.nlmsg_len > message.size() ||
        header.nlmsg_len < nlmsg_hdrlen + sizeof(ifinfomsg)) {
        return false;
    }
    const std::span<const std::byte> body = message.subspan(nlmsg_hdrlen, header.nlmsg_len - nlmsg_hdrlen);
    ifinfomsg info{};
    take(body, info);
    link.up = (info.ifi_flags & iff_up) != 0;
    link.running = (info.ifi_flags & iff_running) != 0;
    Attributes attributes(body.subspan(std::min(body.size(), align(sizeof(ifinfomsg)))));
    unsigned type = 0;
    std::span<const std::byte> payload;
    while (attributes.next(type, payload)) {
        if (type == ifla_stats64) {
            link_stats64 stats{};
            if (take(payload, stats)) {
                link.stats_known = true;
                link.stats = {stats.rx_packets, stats.tx_packets, stats.rx_bytes,
                              stats.tx_bytes,   stats.rx_errors,  stats.tx_errors};
            }
        } else if (type == ifla_linkinfo) {
            read_link_info(payload, link);
        }
    }
    return true;
}

namespace {

// An interface name as the link unit takes one: letters, digits, - and _,
// beginning with a letter, at most 15 bytes (ifnamsiz less its zero).
bool is_link_name(std::string_view name)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto allowed = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
    return !name.empty() && name.size() < ifnamsiz && letter(name.front()) &&
           std::all_of(name.begin(), name.end(), allowed);
}

struct Request {
    nlmsghdr header;
    ifinfomsg info;
    rtattr name_header;
    std::array<char, align(ifnamsiz)> name;
};

// Asks the kernel for the link by name; the presence it answers with.
LinkPresence ask_kernel(LinkFacts& link)
{
    const int socket_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, netlink_route);
    if (socket_fd < 0) {
        return LinkPresence::unanswered;
    }
    Request request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = rtm_getlink;
    request.header.nlmsg_flags = nlm_f_request;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.name_header.rta_type = ifla_ifname;
    request.name_header.rta_len = static_cast<unsigned short>(sizeof(rtattr) + link.name.size + 1);
    std::memcpy(request.name.data(), link.name.c_str(), link.name.size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    LinkPresence presence = LinkPresence::unanswered;
    // NOLINTNEXTLINE(*-reinterpret-cast): the socket calls take a generic address
    if (sendto(socket_fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(request))) {
        alignas(nlmsghdr) std::array<std::byte, ANSWER_SIZE> answer{};
        const ssize_t got = recv(socket_fd, answer.data(), answer.size(), 0);
        nlmsghdr header{};
        const std::span<const std::byte> message(answer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
        if (take(message, header) && header.nlmsg_type == nlmsg_error) {
            nlmsgerr error{};
            take(message.subspan(std::min(message.size(), std::size_t{nlmsg_hdrlen})), error);
            presence = error.error == -ENODEV ? LinkPresence::gone : LinkPresence::unanswered;
        } else if (parse_link_message(message, link)) {
            presence = LinkPresence::present;
        }
    }
    close(socket_fd);
    return presence;
}

} // namespace

Reading state_since(std::string_view record, const LinkFacts& link)
{
    const std::size_t space = record.find(' ');
    const auto* state = std::find(CAN_STATE_CODES.begin(), CAN_STATE_CODES.end(), record.substr(0, space));
    Reading since;
    if (space == std::string_view::npos || state == CAN_STATE_CODES.end() ||
        !parse_number(record.substr(space + 1), 0, LATEST_TIME, since.value)) {
        since.trouble = Trouble::malformed;
    } else if (link.state_known && state - CAN_STATE_CODES.begin() == static_cast<std::ptrdiff_t>(link.state)) {
        since.trouble = Trouble::none;
    }
    return since;
}

LinkFacts read_link(const Roots& roots)
{
    LinkFacts link;
    std::array<char, 64> buffer{};
    std::string_view text;
    link.trouble = read_small(path_of("%s/find-can-port-link/interface", roots.run).data(), buffer, text);
    if (link.trouble == Trouble::missing) {
        link.presence = LinkPresence::none;
        return link;
    }
    if (link.trouble == Trouble::none && !is_link_name(text)) {
        link.trouble = Trouble::malformed;
    }
    if (link.trouble != Trouble::none) {
        link.presence = LinkPresence::unreadable;
        return link;
    }
    link.name.assign(text);
    // The link unit's count of the times it brought the link back; what is not a number is not taken.
    link.recoveries = read_number(path_of("%s/find-can-port-link/recoveries", roots.run).data(), 0, 999999999);
    link.bus_offs = read_number(path_of("%s/find-can-port-link/bus-offs", roots.run).data(), 0, 999999999);
    link.last_bus_off = read_number(path_of("%s/find-can-port-link/last-bus-off", roots.run).data(), 0, LATEST_TIME);
    const Trouble state = read_small(path_of("%s/find-can-port-link/state", roots.run).data(), buffer, text);
    link.presence = ask_kernel(link);
    link.state_since = state == Trouble::none ? state_since(text, link) : Reading{0, state};
    return link;
}
