// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The CAN link's vital signs: a table of made RTM_NEWLINK messages (a CAN
// link as Linux 6.1's slcan gives it, Linux 5.10's, another kind, hostile
// lengths) through the parser, the link unit's record of the CAN state
// against the kernel's, and the link unit's files with the real kernel's
// answer for the loopback interface and for a name it does not have.
#include "captured.h"
#include "json.h"
#include "link.h"
#include "metrics.h"
#include "report.h"
#include "rtnetlink.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <linux/can/netlink.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The reader's copy of the kernel's interface (check/rtnetlink.h) is the kernel's own.
static_assert(rtnl::netlink_route == NETLINK_ROUTE && rtnl::nlmsg_error == NLMSG_ERROR &&
              rtnl::nlm_f_request == NLM_F_REQUEST &&
              rtnl::nla_type_mask == static_cast<std::uint16_t>(NLA_TYPE_MASK) && rtnl::nlmsg_hdrlen == NLMSG_HDRLEN);
// Every payload starts right after its header, so a header of another size would shift all that
// follows it in a message.
static_assert(sizeof(rtnl::nlmsghdr) == sizeof(nlmsghdr) && sizeof(rtnl::nlmsgerr) == sizeof(nlmsgerr) &&
              sizeof(rtnl::sockaddr_nl) == sizeof(sockaddr_nl) && sizeof(rtnl::ifinfomsg) == sizeof(ifinfomsg) &&
              sizeof(rtnl::rtattr) == sizeof(rtattr));
// Equal sizes would not show two fields that changed places, so the offsets of the fields checked
// here are held as well.
static_assert(offsetof(rtnl::ifinfomsg, ifi_flags) == offsetof(ifinfomsg, ifi_flags) &&
              offsetof(rtnl::nlmsgerr, error) == offsetof(nlmsgerr, error));
static_assert(rtnl::rtm_newlink == RTM_NEWLINK && rtnl::rtm_getlink == RTM_GETLINK);
static_assert(rtnl::ifla_ifname == IFLA_IFNAME && rtnl::ifla_linkinfo == IFLA_LINKINFO &&
              rtnl::ifla_stats64 == IFLA_STATS64 && rtnl::ifla_info_kind == IFLA_INFO_KIND &&
              rtnl::ifla_info_data == IFLA_INFO_DATA && rtnl::ifla_info_xstats == IFLA_INFO_XSTATS);
// Newer kernel headers add counters at the end of this structure, so the reader's copy may be a
// shorter beginning of it: hence >= and not ==. The offset of tx_errors pins the layout up to that
// field.
static_assert(offsetof(rtnl_link_stats64, tx_errors) == offsetof(rtnl::link_stats64, tx_errors) &&
              sizeof(rtnl_link_stats64) >= sizeof(rtnl::link_stats64));
static_assert(rtnl::iff_up == IFF_UP && rtnl::iff_running == IFF_RUNNING && rtnl::ifnamsiz == IFNAMSIZ);
static_assert(rtnl::ifla_can_bittiming == IFLA_CAN_BITTIMING && rtnl::ifla_can_state == IFLA_CAN_STATE &&
              rtnl::ifla_can_berr_counter == IFLA_CAN_BERR_COUNTER);
// The bit rate has to be the first field of the timing for the reader to take it from the start of
// the payload. restarts is the last counter, so its offset together with the size holds the whole
// row of counters in place.
static_assert(offsetof(can_bittiming, bitrate) == 0 && sizeof(rtnl::can_berr_counter) == sizeof(can_berr_counter) &&
              sizeof(rtnl::can_device_stats) == sizeof(can_device_stats) &&
              offsetof(rtnl::can_device_stats, restarts) == offsetof(can_device_stats, restarts));
// CAN_STATE_MAX is one past the kernel's last state, so kernel headers with a new state stop the
// build here until the reader's list has it too.
static_assert(CAN_STATE_COUNT == CAN_STATE_MAX);

using Bytes = std::vector<std::byte>;

// A length in the width a field has: size_t is already 32 bits on 32-bit machines.
template <typename To, typename From> constexpr To narrowed(From value)
{
    // The choice is made at compile time, so no cast is made where the types are equal. Where they
    // differ the value is cut without a check: one too large for To loses its high bits.
    if constexpr (std::is_same_v<To, From>) {
        return value;
    } else {
        return static_cast<To>(value);
    }
}

// Copies the bytes in, then fills with zeros up to a multiple of four: 5 bytes become (5 + 3) & ~3
// = 8. The padding is counted from the start of the buffer, not of the data, so the buffer itself
// must start on such a boundary. The data must not lie inside the buffer, as the insert may move
// it.
void append(Bytes& to, const void* data, std::size_t size)
{
    const auto* first = static_cast<const std::byte*>(data);
    to.insert(to.end(), first, first + size);
    to.resize((to.size() + 3U) & ~std::size_t{3}, std::byte{0});
}

// One attribute: its header, then its payload, padded.
Bytes attribute(unsigned short type, const Bytes& payload)
{
    // The length covers header and payload but not the padding, as rtnetlink wants it: "vcan" with
    // its NUL is 5 bytes, so the attribute says 9 and takes up 12. The field has 16 bits, so a
    // payload over 65531 bytes would wrap.
    rtattr header{static_cast<unsigned short>(sizeof(rtattr) + payload.size()), type};
    Bytes bytes;
    append(bytes, &header, sizeof(header));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.resize((bytes.size() + 3U) & ~std::size_t{3}, std::byte{0});
    return bytes;
}
// The bytes are in the machine's own order, which is how rtnetlink sends its figures. T must be
// trivially copyable for memcpy to be valid. Nothing is padded here: attribute() does that, and it
// needs the true size for its length.
template <typename T> Bytes value(const T& data)
{
    Bytes bytes(sizeof(T));
    std::memcpy(bytes.data(), &data, sizeof(T));
    return bytes;
}
// The closing NUL is part of the payload, as in the kernel's string attributes, so "can" gives 4
// bytes.
Bytes text(const char* words)
{
    Bytes bytes(std::strlen(words) + 1);
    std::memcpy(bytes.data(), words, bytes.size());
    return bytes;
}
// Adds no padding between the parts, so each part but the last must already be a multiple of four
// long. What attribute() returns is, and so is a bare 4-byte rtattr header.
Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Lays out a message as the kernel does: netlink header, ifinfomsg, then the attributes one after
// another. The type can be changed so that a test can send a message that is well formed but not
// about a link.
Bytes message(unsigned flags, const Bytes& attributes, unsigned short type = RTM_NEWLINK)
{
    ifinfomsg info{};
    info.ifi_flags = flags;
    Bytes body;
    append(body, &info, sizeof(info));
    body.insert(body.end(), attributes.begin(), attributes.end());
    // The header comes after the body is built because its length counts both: 16 + 16 = 32 bytes
    // with no attributes. The other figures are no flags, sequence number 1 and port 0.
    nlmsghdr header{narrowed<std::uint32_t>(NLMSG_HDRLEN + body.size()), type, 0, 1, 0};
    Bytes bytes;
    append(bytes, &header, sizeof(header));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// No two of the figures are alike, so a reader that takes one field for another gives a wrong
// number rather than a right one by chance.
Bytes stats64()
{
    rtnl_link_stats64 stats{};
    stats.rx_packets = 41;
    stats.tx_packets = 42;
    stats.rx_bytes = 328;
    stats.tx_bytes = 336;
    stats.rx_errors = 7;
    stats.tx_errors = 1;
    return attribute(IFLA_STATS64, value(stats));
}

// Builds the nested attributes of a CAN link. The state is a plain number, not an enumerator, so
// that a test can pass one the kernel does not have. Without xstats the message has a CAN state
// but no counters.
Bytes can_info(std::uint32_t state, std::uint32_t bitrate, bool with_xstats)
{
    can_bittiming timing{};
    timing.bitrate = bitrate;
    // In the kernel's order: bus_error 11, error_warning 3, error_passive 2, bus_off 1,
    // arbitration_lost 0, restarts 4.
    can_device_stats counters{11, 3, 2, 1, 0, 4};
    // The error counters are transmit first, then receive: 255 and 12.
    Bytes data = joined({attribute(IFLA_CAN_STATE, value(state)), attribute(IFLA_CAN_BITTIMING, value(timing)),
                         attribute(IFLA_CAN_BERR_COUNTER, value(can_berr_counter{255, 12}))});
    Bytes info = joined({attribute(IFLA_INFO_KIND, text("can")), attribute(IFLA_INFO_DATA, data)});
    if (with_xstats) {
        // The counters stand beside IFLA_INFO_DATA in the link info, not inside it, so they are
        // joined at this level.
        info = joined({info, attribute(IFLA_INFO_XSTATS, value(counters))});
    }
    return attribute(IFLA_LINKINFO, info);
}

TEST(LinkMessage, CanLinkGivesEveryFigure)
{
    LinkFacts link;
    // State 3 is the kernel's CAN_STATE_BUS_OFF. Each known flag is asserted before the figures it
    // covers, so a part that was not read stops the test there instead of failing once for each
    // figure.
    ASSERT_TRUE(
        parse_link_message(message(IFF_UP | IFF_RUNNING, joined({stats64(), can_info(3, 500000, true)})), link));
    EXPECT_TRUE(link.up);
    EXPECT_TRUE(link.running);
    EXPECT_EQ(link.kind.view(), "can");
    ASSERT_TRUE(link.stats_known);
    EXPECT_EQ(link.stats.rx_frames, 41U);
    EXPECT_EQ(link.stats.tx_frames, 42U);
    EXPECT_EQ(link.stats.rx_bytes, 328U);
    EXPECT_EQ(link.stats.tx_bytes, 336U);
    EXPECT_EQ(link.stats.rx_errors, 7U);
    EXPECT_EQ(link.stats.tx_errors, 1U);
    ASSERT_TRUE(link.state_known);
    EXPECT_EQ(link.state, CanState::bus_off);
    ASSERT_TRUE(link.bitrate_known);
    EXPECT_EQ(link.bitrate, 500000U);
    ASSERT_TRUE(link.counters_known);
    EXPECT_EQ(link.counters.bus_error, 11U);
    EXPECT_EQ(link.counters.error_warning, 3U);
    EXPECT_EQ(link.counters.error_passive, 2U);
    EXPECT_EQ(link.counters.bus_off, 1U);
    EXPECT_EQ(link.counters.restarts, 4U);
    ASSERT_TRUE(link.berr_known);
    EXPECT_EQ(link.tx_error_count, 255U);
    EXPECT_EQ(link.rx_error_count, 12U);
}

// What stays unknown, row by row: never a 0 that reads as health.
struct Unknowns {
    const char* name;
    Bytes bytes;
    // What parse_link_message() must return. It is apart from the flags below: a message can parse
    // and still leave all of them false.
    bool parses;
    // What the known flags of LinkFacts must be after the call, also when the message was refused.
    bool stats, state, bitrate, counters;
};

TEST(LinkMessage, WhatTheKernelDoesNotTellStaysUnknown)
{
    const Bytes good = joined({stats64(), can_info(0, 500000, true)});
    Bytes cut = message(IFF_UP, good);
    // The length in the header is left as it was, so it is now 8 more than the bytes there are.
    cut.resize(cut.size() - 8); // the message claims more than arrived
    // An attribute of a header alone: its length is 4, the least an attribute can say, and there
    // is nothing inside to read.
    Bytes overlong = message(IFF_UP, joined({stats64(), attribute(IFLA_LINKINFO, {})}));
    // an attribute that claims 4 KiB in a message of a few hundred bytes
    rtattr liar{4096, IFLA_LINKINFO};
    // The statistics come before the bad attribute, so they must be kept: reading ends at the lie
    // but does not undo what was read.
    Bytes lying = message(IFF_UP, joined({stats64(), value(liar)}));
    rtattr tiny{2, IFLA_LINKINFO};
    // A length of 2 does not even cover the 4-byte header, so nothing tells where the next
    // attribute starts. The statistics after it must stay unknown, though the message as a whole
    // still parses.
    Bytes too_short = message(IFF_UP, joined({value(tiny), stats64()}));
    // Attribute numbers inside IFLA_INFO_DATA have a meaning only for their kind, so vcan's data
    // must not yield a CAN state. One bad figure costs only itself: state 9 is dropped while bit
    // rate and counters of the same message are taken. Bit rates of 0 and UINT32_MAX both count as
    // not known.
    const std::vector<Unknowns> rows = {
        {"Linux 5.10's slcan: no link info at all", message(IFF_UP, stats64()), true, true, false, false, false},
        {"another kind's data is not CAN's",
         message(IFF_UP, joined({stats64(),
                                 attribute(IFLA_LINKINFO, joined({attribute(IFLA_INFO_KIND, text("vcan")),
                                                                  attribute(IFLA_INFO_DATA,
                                                                            attribute(IFLA_CAN_STATE, value(3U)))}))})),
         true, true, false, false, false},
        {"a state past the kernel's list", message(IFF_UP, can_info(9, 500000, true)), true, false, false, true, true},
        {"a bit rate set outside the kernel", message(IFF_UP, can_info(0, UINT32_MAX, true)), true, false, true, false,
         true},
        {"no bit rate", message(IFF_UP, can_info(0, 0, false)), true, false, true, false, false},
        {"a message cut short", cut, false, false, false, false, false},
        {"not a link message", message(IFF_UP, good, RTM_NEWADDR), false, false, false, false, false},
        {"an empty link info", overlong, true, true, false, false, false},
        {"an attribute longer than the message", lying, true, true, false, false, false},
        {"an attribute shorter than its header", too_short, true, false, false, false, false},
    };
    for (const Unknowns& row : rows) {
        SCOPED_TRACE(row.name);
        // New for each row, since the flags are only ever compared with what this one message
        // should have set.
        LinkFacts link;
        EXPECT_EQ(parse_link_message(row.bytes, link), row.parses);
        EXPECT_EQ(link.stats_known, row.stats);
        EXPECT_EQ(link.state_known, row.state);
        EXPECT_EQ(link.bitrate_known, row.bitrate);
        EXPECT_EQ(link.counters_known, row.counters);
    }
}

TEST(LinkMessage, EveryShorterMessageIsRefusedOrReadWithinItsBytes)
{
    const Bytes whole = message(IFF_UP, joined({stats64(), can_info(2, 250000, true)}));
    // The header keeps claiming the full length, so each cut, from no bytes up to one byte short,
    // must be refused. Each part is a vector of its own with exactly that many bytes, so that a
    // memory checker can catch a read past its end.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        LinkFacts link;
        EXPECT_FALSE(parse_link_message(part, link)) << size;
    }
}

// The record's time counts only while the kernel tells the state recorded:
// never a time of another state, and never one from a record that is not one.
TEST(LinkState, SinceOnlyWhileTheKernelTellsTheStateRecorded)
{
    struct Row {
        const char* record;
        bool told; // the kernel tells a state
        CanState now;
        std::int64_t since; // -1: unknown
        Trouble trouble;
    };
    // Stands for no time in the table. It cannot be mixed up with a real one, as 0 is a valid time
    // and a record with -1 is malformed.
    constexpr std::int64_t UNKNOWN = -1;
    // Missing and malformed are kept apart: a good record of another state, or with no state from
    // the kernel, is missing, and text that breaks the form is malformed. The form is a state's
    // name, one space and a decimal number, with nothing before or after. The last time taken is
    // 253402300799, the end of the year 9999; one second more is malformed, as is a number too
    // large for 64 bits.
    const std::array<Row, 21> rows{{
        {"error_active 1799089201", true, CanState::error_active, 1799089201, Trouble::none},
        {"bus_off 1799089203", true, CanState::bus_off, 1799089203, Trouble::none},
        {"sleeping 0", true, CanState::sleeping, 0, Trouble::none},
        {"stopped 253402300799", true, CanState::stopped, 253402300799, Trouble::none},
        // another state: the link unit has not looked since it changed
        {"error_active 1799089201", true, CanState::error_passive, UNKNOWN, Trouble::missing},
        {"bus_off 1799089203", true, CanState::error_active, UNKNOWN, Trouble::missing},
        {"error_active 1799089201", false, CanState::error_active, UNKNOWN, Trouble::missing},
        // not a record
        {"error_active", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active ", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {" error_active 1799089201", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active  1799089201", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active 1799089201 ", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active 1799089201\nbus_off 1799089209", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"ERROR-ACTIVE 1799089201", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"count 1799089201", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active -1", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active 253402300800", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active 99999999999999999999", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active 1.8e9", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"error_active 0x6b3c", true, CanState::error_active, UNKNOWN, Trouble::malformed},
        {"", true, CanState::error_active, UNKNOWN, Trouble::malformed},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.record);
        LinkFacts link;
        link.state_known = row.told;
        link.state = row.now;
        // The record goes in without a newline at its end. Of the link only the state and whether
        // it is known are set, so these alone decide the result.
        const Reading since = state_since(row.record, link);
        EXPECT_EQ(since.trouble, row.trouble);
        // The value is looked at only when the reading is known, so a row with trouble passes
        // whatever number is left in it.
        EXPECT_EQ(since.known() ? since.value : UNKNOWN, row.since);
    }
}

// Gives each test a run folder of its own in /tmp and points the roots at it, so read_link() finds
// the link unit's files there and not the machine's. The tests put files in with write() and read
// them back through read_link(roots_).
class RunCanLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the real name over the six X's, so it needs an array it can change and
        // not a string literal.
        std::array<char, 32> name{"/tmp/fcp-link-XXXXXX"};
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        run_ = name.data();
        // run_ is filled before its pointer is taken and is not changed afterwards, so the pointer
        // stays good for the whole test.
        roots_.run = run_.c_str();
    }
    void TearDown() override
    {
        // rmdir() removes only an empty folder, so each file name a test uses must be in this list
        // or the folder stays behind in /tmp. Removing one that was never made fails, and that is
        // ignored.
        for (const char* file : {"interface", "recoveries", "bus-offs", "last-bus-off", "state", "record"}) {
            std::remove(path(file).c_str());
        }
        rmdir(path("state").c_str()); // where a row made it a folder
        rmdir((run_ + "/find-can-port-link").c_str());
        rmdir(run_.c_str());
    }
    [[nodiscard]] std::string path(const char* file) const { return run_ + "/find-can-port-link/" + file; }
    // The folder is made on the first call; later calls find it there and the error is ignored.
    // Opening with "w" empties the file first, so nothing of a longer earlier content remains.
    void write(const std::string& contents, const char* file = "interface") const
    {
        mkdir((run_ + "/find-can-port-link").c_str(), 0755);
        std::FILE* out = std::fopen(path(file).c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(contents.c_str(), out);
        std::fclose(out);
    }
    std::string run_;
    Roots roots_;
};

TEST_F(RunCanLink, TakesTheUnitsCountOnlyAsANumber)
{
    // Without a name in the interface file there is no link to read, so this comes before the
    // rows. lo is there for the kernel to answer about.
    write("lo\n");
    struct Row {
        const char* file;
        const char* contents;
        std::int64_t value; // -1: not taken
    };
    // The three files have bounds of their own: bus-offs ends at 999999999, last-bus-off at
    // 253402300799, and the row one higher must not be taken. A 0 is a real value, while an empty
    // file is none. A second number, on the same line or the next, spoils the whole file.
    const std::array<Row, 17> rows{{
        {"recoveries", "7\n", 7},
        {"recoveries", "0\n", 0},
        {"recoveries", "x\n", -1},
        {"recoveries", "-3\n", -1},
        {"recoveries", "99999999999999999999\n", -1},
        {"bus-offs", "2\n", 2},
        {"bus-offs", "999999999\n", 999999999},
        {"bus-offs", "1000000000\n", -1},
        {"bus-offs", "2 1799089203\n", -1},
        {"bus-offs", "", -1},
        {"last-bus-off", "1799089203\n", 1799089203},
        {"last-bus-off", "0\n", 0},
        {"last-bus-off", "253402300799\n", 253402300799},
        {"last-bus-off", "253402300800\n", -1},
        {"last-bus-off", "-1\n", -1},
        {"last-bus-off", "1.8e9\n", -1},
        {"last-bus-off", "1799089203\n1799089209\n", -1},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + ": " + row.contents);
        write(row.contents, row.file);
        const LinkFacts link = read_link(roots_);
        // As a string_view the names are compared by their letters; comparing the two char
        // pointers would compare addresses.
        const std::string_view file = row.file;
        // Any name other than the first two falls to last_bus_off, so a row for a new file needs a
        // branch here. The reference is into link, which lives to the end of the round.
        const Reading& got = file == "recoveries" ? link.recoveries
                             : file == "bus-offs" ? link.bus_offs
                                                  : link.last_bus_off;
        EXPECT_EQ(got.known() ? got.value : -1, row.value);
        // Leaves only the interface file for the next row, so no row sees an earlier row's count.
        std::remove(path(row.file).c_str());
    }
}

// The state file as any file others may have written: not through a link,
// nothing but a regular file, and no more than a record can be.
TEST_F(RunCanLink, TakesTheStateOnlyFromASmallRegularFile)
{
    write("lo\n");
    EXPECT_EQ(read_link(roots_).state_since.trouble, Trouble::missing);
    // The target of the link row below. Its content is a good record, so that row can fail only
    // because of the way to it.
    write("error_active 1799089201\n", "record");
    struct Row {
        const char* name;
        // Gets the path of the state file and must put something there; the folder around it has
        // already been made.
        std::function<void(const std::string&)> make;
        Trouble trouble;
    };
    // In the first row the file is read, but lo gives no CAN state to hold the record against, so
    // the time is missing, as when there is no file. Opening a FIFO to read normally waits for a
    // writer, and none comes here, so a reader that did so would hang the test.
    const std::array<Row, 5> rows{{
        {"a record: lo tells no CAN state", [&](const std::string&) { write("error_active 1799089201\n", "state"); },
         Trouble::missing},
        {"a link to a record",
         [&](const std::string& at) { ASSERT_EQ(symlink(path("record").c_str(), at.c_str()), 0); }, Trouble::link},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, Trouble::not_a_file},
        {"a folder", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }, Trouble::not_a_file},
        {"one endless line", [&](const std::string&) { write(std::string(100000, '9'), "state"); }, Trouble::too_long},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make(path("state"));
        const LinkFacts link = read_link(roots_);
        // A bad state file costs only the time: the link itself is still found and read.
        EXPECT_EQ(link.presence, LinkPresence::present);
        EXPECT_EQ(link.state_since.trouble, row.trouble);
        // Of a symbolic link this removes the link and not the record it leads to. The rmdir()
        // after it is for the folder row and otherwise fails with nothing to do.
        std::remove(path("state").c_str());
        rmdir(path("state").c_str());
    }
}

TEST_F(RunCanLink, NamesWhatTheKernelIsAsked)
{
    // Nothing has been written yet, not even the folder: that means no link is set up, which is
    // not a failure.
    EXPECT_EQ(read_link(roots_).presence, LinkPresence::none);
    struct Row {
        const char* contents;
        // gone is the kernel's answer for a name that could be right but is not there. unreadable
        // is for content that is no interface name: a slash, a control character, a space, or 21
        // letters where IFNAMSIZ leaves room for 15.
        LinkPresence presence;
    };
    // lo is in every network namespace; its answer is a real one.
    const std::array<Row, 6> rows{{
        {"lo\n", LinkPresence::present},
        {"fcpnosuch0\n", LinkPresence::gone},
        {"../lo\n", LinkPresence::unreadable},
        {"\x1b[2Jcan0\n", LinkPresence::unreadable},
        {"can0 can1\n", LinkPresence::unreadable},
        {"averyveryverylongname\n", LinkPresence::unreadable},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.contents);
        write(row.contents);
        const LinkFacts link = read_link(roots_);
        EXPECT_EQ(link.presence, row.presence);
        if (row.presence == LinkPresence::present) {
            EXPECT_TRUE(link.stats_known);
            EXPECT_FALSE(link.state_known); // lo is no CAN link
            // No test step wrote a recoveries file here, so the count must be unknown and not 0.
            EXPECT_FALSE(link.recoveries.known());
        }
    }
}

} // namespace

namespace {

// A link as the reader would leave it, for the printing tests. With new_driver false the state,
// its time, the counters and the last bus-off stay unknown. The bit rate and the error counters
// are unknown in both, so the tests can check that they are not printed as 0.
LinkFacts can0(bool new_driver)
{
    LinkFacts link;
    link.presence = LinkPresence::present;
    link.name.assign("can0");
    link.up = true;
    link.running = true;
    link.stats_known = true;
    link.stats = {41, 42, 328, 336, 7, 1};
    link.recoveries = {3, Trouble::none};
    // Known to be 0, which must be printed, unlike a count that is not known.
    link.bus_offs = {0, Trouble::none};
    if (new_driver) {
        link.kind.assign("can");
        link.state_known = true;
        link.state = CanState::bus_off;
        link.counters_known = true;
        link.counters = {11, 3, 2, 1, 0, 4};
        link.state_since = {1799089205, Trouble::none};
        // Differs from the kernel's own bus_off counter of 1 above, so output that mixes the two
        // sources is caught.
        link.bus_offs = {2, Trouble::none};
        link.last_bus_off = {1799089203, Trouble::none};
    }
    return link;
}

// Runs a link through the whole metrics output, with no devices and empty surroundings, so that
// the link is the only part that changes between rows. The report gets a pointer to the link,
// which lives until the text has been captured.
std::string metrics_of(const LinkFacts& link)
{
    const Caller root;
    const Devices devices;
    const Surroundings surroundings;
    const Judgement judgement = judge(devices, surroundings);
    const Report report{root, devices, surroundings, judgement, false, "1.0.0", 1766130000, &link};
    return captured([&](std::FILE* out) { print_prometheus(out, report); });
}

bool has_line(const std::string& text, const std::string& line)
{
    // The newline put in front lets the first line match too, and the one behind makes it a whole
    // line: "find_can_port_link_up 1" is not found in "find_can_port_link_up 10". A last line
    // without its newline does not count.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(LinkPrinted, EveryFigureTheKernelToldAndNoneItDidNot)
{
    struct Row {
        const char* name;
        LinkFacts link;
        std::vector<std::string> lines;   // lines the metrics must have
        std::vector<std::string> absent;  // series names they must not have
        std::vector<std::string> phrases; // in the text
    };
    LinkFacts down = can0(true);
    down.up = false;
    LinkFacts gone;
    gone.presence = LinkPresence::gone;
    gone.name.assign("can0");
    // Left as it is made: the last row expects it to print as no link, so that must be the default
    // presence.
    LinkFacts none;
    LinkFacts other_state = can0(true); // the link unit recorded another state, or could not record one
    other_state.state_since = {};
    // The 0 beside the trouble must not come out as a time in 1970; only a known reading may be
    // printed.
    other_state.last_bus_off = {0, Trouble::malformed};
    // The state is one series per state, 1 for the present one and 0 for another. The time of the
    // state and that of the last bus-off are two seconds apart, so a swap shows in both outputs. A
    // link that is gone still has the up series, at 0, while no link at all gives no link series.
    const std::vector<Row> rows = {
        {"Linux 6.1's slcan, bus-off",
         can0(true),
         {"find_can_port_link_info{interface=\"can0\"} 1", "find_can_port_link_up 1",
          "find_can_port_link_state{state=\"bus_off\"} 1", "find_can_port_link_state{state=\"error_active\"} 0",
          "find_can_port_link_receive_frames_total 41", "find_can_port_link_transmit_bytes_total 336",
          "find_can_port_link_bus_off_total 1", "find_can_port_link_restarts_total 4",
          "find_can_port_link_recoveries_total 3", "# TYPE find_can_port_link_recoveries_total counter",
          "# TYPE find_can_port_link_bus_off_total counter",
          "find_can_port_link_state_change_timestamp_seconds 1799089205",
          "# TYPE find_can_port_link_state_change_timestamp_seconds gauge", "find_can_port_link_bus_off_seen_total 2",
          "# TYPE find_can_port_link_bus_off_seen_total counter",
          "find_can_port_link_last_bus_off_timestamp_seconds 1799089203",
          "# TYPE find_can_port_link_last_bus_off_timestamp_seconds gauge"},
         {"find_can_port_link_bitrate_bits_per_second", "find_can_port_link_transmit_error_count"},
         {"can0 is up; CAN state bus_off since 2027-01-04 19:00:05 UTC\n", "41 received, 42 sent", "1 bus-off",
          "brought back 3 times",
          "\n  bus-offs seen by find-can-port-link.service: 2, the last at 2027-01-04 19:00:03 UTC\n"}},
        {"Linux 5.10's slcan: no CAN state, no counters",
         can0(false),
         {"find_can_port_link_up 1", "find_can_port_link_receive_errors_total 7",
          "find_can_port_link_bus_off_seen_total 0"},
         {"find_can_port_link_state", "find_can_port_link_bus_off_total", "find_can_port_link_last_bus_off"},
         {"no CAN state or counters: the kernel tells none", "Debian 11",
          "\n  bus-offs seen by find-can-port-link.service: 0\n"}},
        {"the record of another state, a last bus-off not taken: no time",
         other_state,
         {"find_can_port_link_state{state=\"bus_off\"} 1", "find_can_port_link_bus_off_seen_total 2"},
         {"find_can_port_link_state_change_timestamp_seconds", "find_can_port_link_last_bus_off"},
         {"can0 is up; CAN state bus_off\n", "\n  bus-offs seen by find-can-port-link.service: 2\n"}},
        {"set down", down, {"find_can_port_link_up 0"}, {}, {"can0 is down"}},
        {"gone, no count", gone, {}, {"find_can_port_link_recoveries_total", "find_can_port_link_bus_off_seen"}, {}},
        {"gone", gone, {"find_can_port_link_up 0"}, {"find_can_port_link_state"}, {"can0 is gone"}},
        {"no link", none, {}, {"find_can_port_link_"}, {"link: none"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string metrics = metrics_of(row.link);
        for (const std::string& line : row.lines) {
            EXPECT_TRUE(has_line(metrics, line)) << line << "\n" << metrics;
        }
        for (const std::string& name : row.absent) {
            // The name is matched as the beginning of a line, so "find_can_port_link_state" also
            // rules out the state's timestamp, and "find_can_port_link_" rules out every link
            // series. Lines that begin with # are not looked at.
            EXPECT_EQ(metrics.find("\n" + name), std::string::npos) << name << "\n" << metrics;
        }
        const std::string text = captured([&](std::FILE* out) { print_link(out, row.link); });
        for (const std::string& phrase : row.phrases) {
            EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
        }
    }
}

TEST(LinkPrinted, TheLinkUnitsTimesInSecondsOrNull)
{
    const Caller root;
    const Devices devices;
    const Surroundings surroundings;
    const Judgement judgement = judge(devices, surroundings);
    struct Row {
        const char* name;
        LinkFacts link;
        // One unbroken piece, so it also holds the order of the keys and that last_bus_off ends
        // the object. A count of 0 has to stay 0, and only what is unknown becomes null.
        const char* tail; // the end of the link's object, in the document
    };
    LinkFacts gone;
    gone.presence = LinkPresence::gone;
    gone.name.assign("can0");
    const std::array<Row, 3> rows{{
        {"every one known", can0(true),
         R"("rx_error_count":null,"state_since":1799089205,"bus_offs_seen":2,"last_bus_off":1799089203},)"},
        {"no state, no bus-off yet", can0(false),
         R"("rx_error_count":null,"state_since":null,"bus_offs_seen":0,"last_bus_off":null},)"},
        {"none at all", gone, R"("rx_error_count":null,"state_since":null,"bus_offs_seen":null,"last_bus_off":null},)"},
    }};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Report report{root, devices, surroundings, judgement, false, "1.0.0", 1766130000, &row.link};
        const std::string json = captured([&](std::FILE* out) { print_json(out, report); });
        EXPECT_NE(json.find(row.tail), std::string::npos) << json;
    }
}

TEST(LinkPrinted, ATimeInTheReportsWords)
{
    // 2000 is a leap year because 400 divides it; 2100 is not, so the second after its 28 February
    // is 1 March. The last row is the highest time the link unit's files may hold.
    const std::array<std::pair<std::int64_t, const char*>, 7> rows{{
        {0, "1970-01-01 00:00:00 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {1799089205, "2027-01-04 19:00:05 UTC"},
        {2147483648, "2038-01-19 03:14:08 UTC"}, // past a 32-bit time_t
        {4107542399, "2100-02-28 23:59:59 UTC"},
        {4107542400, "2100-03-01 00:00:00 UTC"}, // 2100 is no leap year
        {253402300799, "9999-12-31 23:59:59 UTC"},
    }};
    for (const auto& row : rows) {
        // The whole output is compared, so print_time() must add no newline or space of its own.
        EXPECT_EQ(captured([&](std::FILE* out) { print_time(out, row.first); }), row.second) << row.first;
    }
}

TEST(LinkPrinted, AHostileNameIsEscapedEverywhere)
{
    LinkFacts link = can0(true);
    // Printed as it is, this name would close the label, start a line of its own in the metrics
    // and clear a terminal. At 13 bytes it is still short enough for an interface name.
    link.name.assign("can0\"} 1\n\x1b[2J");
    const std::string metrics = metrics_of(link);
    // The quote gets one backslash. The newline and the escape byte are first written out as \x0a
    // and \x1b, and the backslash of each is then doubled, as a label's value requires.
    EXPECT_TRUE(has_line(metrics, R"(find_can_port_link_info{interface="can0\"} 1\\x0a\\x1b[2J"} 1)")) << metrics;
    const std::string text = captured([&](std::FILE* out) { print_link(out, link); });
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

} // namespace
