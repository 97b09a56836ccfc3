// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check: the speed the 8250 driver really sets, the verdict and
// words for each kind of port, the summary and exit status, and the facts
// read from a made /dev, /sys, /proc, /run and /etc tree.
#include "port_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// speed_for_2000000: refused below about 1 % under uartclk / 16, then
// uartclk / (16 * round(uartclk / 32000000)).
struct SpeedCase {
    unsigned long uartclk;
    // Expected result in baud with any fraction dropped; 0 covers both a request the driver
    // refuses and a clock that is not known.
    unsigned long speed;
};

// Checks the rounding with clocks on both sides of a whole divisor. For 48000000 the quotient
// 48000000 / 32000000 is 1.5, which rounds to 2, so the speed is 48000000 / 32 = 1500000. For
// 100000000 the quotient 3.125 rounds to 3, and 100000000 / 48 gives 2083333.
TEST(SpeedFor2000000, FollowsTheDriversDivisor)
{
    // The second and third rows pin the edge of the tolerance, which lies where the clock plus 1 %
    // of itself reaches 32000000: 31683168 * 1.01 is 31999999.68, just short, while 31683184 *
    // 1.01 is 32000015.84.
    const SpeedCase rows[] = {
        {1843200, 0},            // a PC COM port: base baud 115200
        {16 * 1980198, 0},       // just under 1 % below 2000000: refused
        {16 * 1980199, 1980199}, // just within it: divisor 1
        {32000000, 2000000},     // base baud 2000000: exact
        {64000000, 2000000},     // divisor 2, exact
        {48000000, 1500000},     // base baud 3000000: divisor 2, 25 % slow
        {100000000, 2083333},    // divisor 3, 4.2 % fast
        {0, 0},                  // no clock known
    };
    for (const SpeedCase& row : rows) {
        // A failed EXPECT_EQ does not end the loop, so one run reports each wrong row, and the
        // streamed clock tells them apart.
        EXPECT_EQ(speed_for_2000000(row.uartclk), row.speed) << "uartclk " << row.uartclk;
    }
}

// Fills one of the fixed-size text fields of the facts. N is deduced from the array, and snprintf
// writes at most N - 1 characters and then a NUL, so a text that is too long is cut short instead
// of running past the end.
template <std::size_t N> void set(std::array<char, N>& to, const char* text)
{
    std::snprintf(to.data(), N, "%s", text);
}

// A port that can carry the adapter: a ttyS node the caller may open, a
// 16550A on a 32 MHz clock behind the ISA driver, nothing else on it.
PortFacts good_port(int index)
{
    // Fields not set below, such as console, lock_pid and holder_count, rely on the defaults of
    // PortFacts; the Good row needs them to mean no console, no lock and no holder.
    PortFacts facts;
    facts.index = index;
    facts.node_exists = true;
    // The file type bits matter as much as the permissions: together they print as crw-rw----, and
    // the RegularFile row swaps only this value.
    facts.mode = S_IFCHR | 0660;
    facts.major = 4;
    // ttyS0 is 4:64 and the minor number counts up from there, so index 2 gives the 4:66 that the
    // expected entries show.
    facts.minor = static_cast<unsigned>(64 + index);
    set(facts.owner, "root");
    set(facts.group, "dialout");
    facts.may_open = true;
    facts.in_group = true;
    facts.in_kernel = true;
    // Type 4 is printed as 16550A; type 0 means there is no UART behind the node.
    facts.type = 4;
    // 32000000 / 16 is exactly 2000000 baud, so divisor 1 gives the wanted speed with no error.
    facts.uartclk = 32000000;
    set(facts.driver, "serial8250");
    return facts;
}

// What `print` writes to the stream it is given.
template <typename Print> std::string captured(Print print)
{
    // open_memstream allocates and grows this buffer itself and stores its address and length
    // through the two pointers; the caller has to free it.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print(out);
    // Closing flushes the stream and brings text and size up to date, so it has to come before
    // either is read.
    std::fclose(out);
    // Copied with its explicit length while the buffer still exists; the free below ends its life.
    std::string result(text, size);
    std::free(text);
    return result;
}

// Assesses the facts and prints the entry from that same assessment, so a test only has to supply
// the facts. The lambda may capture by reference because captured calls it before returning.
std::string printed(const PortFacts& facts)
{
    return captured([&](std::FILE* out) { print_port(out, facts, assess(facts)); });
}

// Fits only good_port(2) with its mode, owner and access unchanged; rows that alter any of these
// spell out their own node line.
const std::string NODE = "    node: crw-rw---- 4:66 root:dialout, you may open it read-write\n";
const std::string UART_32MHZ = "    UART: 16550A, clock 32000000 Hz (at most 2000000 baud), driver serial8250: asked "
                               "for 2000000 it runs at 2000000 (exact)\n";

// One row per kind of port: what differs from the good port, the verdict
// and the whole entry.
struct PortCase {
    // Becomes the last part of the test's name, so it has to be unique among the rows and made of
    // letters and digits, as GoogleTest requires.
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each one
    // edits the facts it is handed.
    void (*change)(PortFacts&);
    Verdict verdict;
    // Compared as a whole, so a missing, extra or reordered reason fails the row just as a changed
    // word does.
    std::string entry;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// PortCase. Without it a failing row would be shown as raw bytes instead of its name.
void PrintTo(const PortCase& row, std::ostream* out) { *out << row.name; }

class Entry : public testing::TestWithParam<PortCase> {};

TEST_P(Entry, GivesTheVerdictAndEveryReason)
{
    // Built anew for each row, so one row's change cannot leak into the next. Index 2 is what the
    // ttyS2 and 4:66 in the expected texts come from.
    PortFacts facts = good_port(2);
    GetParam().change(facts);
    EXPECT_EQ(assess(facts).verdict, GetParam().verdict);
    EXPECT_EQ(printed(facts), GetParam().entry);
}

// An entry has a fixed order: the heading with the verdict, one "    - " line per reason, the node
// line, the UART line, and last the note on a stale lock. The percentage is the error against
// 2000000: 1500000 gives -25.0 %, and 1980199 gives -0.99 %, printed as -1.0 %. Facts that do not
// apply drop their line, so NoUart ends after the node line.
INSTANTIATE_TEST_SUITE_P(
    Ports, Entry,
    testing::Values(
        PortCase{"Good", [](PortFacts&) {}, Verdict::can,
                 "/dev/ttyS2: the adapter can be found here\n" + NODE + UART_32MHZ},
        PortCase{"PcComPort", [](PortFacts& f) { f.uartclk = 1843200; }, Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n"
                 "    - 16550A at 1843200 Hz: at most 115200 baud, cannot run at 2000000\n" +
                     NODE +
                     "    UART: 16550A, clock 1843200 Hz (at most 115200 baud), driver serial8250: the driver keeps "
                     "the line's old speed "
                     "when asked for 2000000\n"},
        PortCase{"BaseBaud3000000", [](PortFacts& f) { f.uartclk = 48000000; }, Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n"
                 "    - 16550A at 48000000 Hz: asked for 2000000 it would run at 1500000 (-25.0 %)\n" +
                     NODE +
                     "    UART: 16550A, clock 48000000 Hz (at most 3000000 baud), driver serial8250: asked for 2000000 "
                     "it runs at 1500000 "
                     "(-25.0 %)\n"},
        PortCase{"WithinTolerance", [](PortFacts& f) { f.uartclk = 16 * 1980199; }, Verdict::can,
                 "/dev/ttyS2: the adapter can be found here\n" + NODE +
                     "    UART: 16550A, clock 31683184 Hz (at most 1980199 baud), driver serial8250: asked for 2000000 "
                     "it runs at 1980199 "
                     "(-1.0 %)\n"},
        PortCase{"NoUart", [](PortFacts& f) { f.type = 0; }, Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n"
                 "    - no UART behind the node (type 0): it opens, and every call on it then fails with EIO\n" +
                     NODE},
        PortCase{"NoNodePastTheDriversPorts",
                 [](PortFacts& f) {
                     // Two separate facts give two separate reasons. With both false the node and
                     // UART lines disappear, although the type and clock from good_port are still
                     // set.
                     f.node_exists = false;
                     f.in_kernel = false;
                 },
                 Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n    - no device node\n"
                 "    - the kernel has no ttyS2: its serial driver made fewer ports\n"},
        PortCase{"RegularFile", [](PortFacts& f) { f.mode = S_IFREG | 0644; }, Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n    - not a serial device: a regular file\n"
                 "    node: -rw-r--r-- root:dialout, you may open it read-write\n" +
                     UART_32MHZ},
        PortCase{"OtherDevice",
                 [](PortFacts& f) {
                     // The numbers are checked against 4 and 64 + index, so a character device
                     // alone is not enough. The UART line stays, because those facts do not come
                     // from the node.
                     f.major = 1;
                     f.minor = 3;
                 },
                 Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n"
                 "    - not a serial port: character device 1:3, not 4:66\n"
                 "    node: crw-rw---- 1:3 root:dialout, you may open it read-write\n" +
                     UART_32MHZ},
        PortCase{"ConsoleHeldAndLocked",
                 [](PortFacts& f) {
                     // Each of these would rule the port out by itself; set together they show
                     // that no reason hides another, and fix their order.
                     f.console = true;
                     f.holders[0] = {412, {}};
                     set(f.holders[0].command, "agetty");
                     // Counts the filled entries at the front of holders, so it has to go up
                     // together with holders[0].
                     f.holder_count = 1;
                     f.lock_pid = 977;
                 },
                 Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n    - the system console\n"
                 "    - held open by agetty (pid 412)\n    - locked by pid 977 (lock file LCK..ttyS2)\n" +
                     NODE + UART_32MHZ},
        PortCase{"StaleLock",
                 [](PortFacts& f) {
                     f.lock_pid = 977;
                     // This flag alone turns the lock from a reason against the port, as in the
                     // row above, into a note that leaves the verdict at can.
                     f.lock_stale = true;
                 },
                 Verdict::can,
                 "/dev/ttyS2: the adapter can be found here\n" + NODE + UART_32MHZ +
                     "    a stale lock file LCK..ttyS2 names pid 977, which is gone\n"},
        PortCase{"NotInGroup",
                 [](PortFacts& f) {
                     // The mode is still 0660, so group membership would open the node; that is
                     // why the reason names the group.
                     f.may_open = false;
                     f.in_group = false;
                 },
                 Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n    - you are not in group dialout\n"
                 "    node: crw-rw---- 4:66 root:dialout, you may not open it read-write\n" +
                     UART_32MHZ},
        PortCase{"GroupNotYetInSession",
                 [](PortFacts& f) {
                     f.may_open = false;
                     f.in_group = false;
                     // Parts this row from NotInGroup: the group file names the user but the
                     // running session lacks the group, so the advice changes while the verdict
                     // stays cannot.
                     f.group_lists_you = true;
                 },
                 Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n"
                 "    - you are in group dialout, but not yet in this session: log in again\n"
                 "    node: crw-rw---- 4:66 root:dialout, you may not open it read-write\n" +
                     UART_32MHZ},
        PortCase{"OwnerOnly",
                 [](PortFacts& f) {
                     // Mode 0600 gives the group nothing, so joining it would not help; the reason
                     // quotes the permissions even though in_group is false too.
                     f.mode = S_IFCHR | 0600;
                     f.may_open = false;
                     f.in_group = false;
                 },
                 Verdict::cannot,
                 "/dev/ttyS2: the adapter cannot be found here\n"
                 "    - you may not open it read-write (crw------- root:dialout)\n"
                 "    node: crw------- 4:66 root:dialout, you may not open it read-write\n" +
                     UART_32MHZ},
        PortCase{"OtherDriver", [](PortFacts& f) { set(f.driver, "dw-apb-uart"); }, Verdict::might,
                 "/dev/ttyS2: the adapter may be found here\n" + NODE +
                     "    UART: 16550A, clock 32000000 Hz, driver dw-apb-uart: it chooses its own divisor or "
                     "clock, so the speed it sets for 2000000 is not known here\n"}),
    [](const testing::TestParamInfo<PortCase>& row) { return row.param.name; });

// Returns the printed summary and hands the exit status back through the reference, which the
// lambda sets while captured runs it.
std::string summary(const std::array<PortFacts, CHECK_PORT_COUNT>& ports, int hidden, int& status)
{
    std::array<Assessment, CHECK_PORT_COUNT> assessments{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Both arrays are indexed alike, so each assessment stays beside the port it was made
        // from.
        assessments.at(i) = assess(ports.at(i));
    }
    return captured([&](std::FILE* out) { status = print_summary(out, ports, assessments, hidden); });
}

// Models a PC with four COM ports: ttyS0 to ttyS3 have a 16550A too slow for the adapter, and the
// remaining five of the nine have no UART.
std::array<PortFacts, CHECK_PORT_COUNT> pc_com_ports()
{
    std::array<PortFacts, CHECK_PORT_COUNT> ports{};
    for (int index = 0; index < CHECK_PORT_COUNT; ++index) {
        ports.at(static_cast<std::size_t>(index)) = good_port(index);
        ports.at(static_cast<std::size_t>(index)).uartclk = index < 4 ? 1843200 : 0;
        ports.at(static_cast<std::size_t>(index)).type = index < 4 ? 4 : 0;
    }
    return ports;
}

TEST(Summary, NamesTheCommonestReasonAndExitsOneWhenNoPortCan)
{
    // Starts at a value neither test expects, so a status that was not set would show up.
    int status = -1;
    EXPECT_EQ(summary(pc_com_ports(), 0, status),
              "summary: the adapter cannot be found on any port; the commonest reason: no UART behind it (5 of 9 "
              "ports)\n");
    EXPECT_EQ(status, 1);
}

// Port 5 qualifies, since 64000000 needs divisor 2 and gives exactly 2000000. Port 7 has a driver
// that picks its own divisor, so its verdict is might and it is listed with "(perhaps)" although
// its clock is 0. The 3 passed as hidden adds the note ahead of the summary.
TEST(Summary, NamesEveryPortThatCanAndExitsZero)
{
    auto ports = pc_com_ports();
    ports[5].type = 4;
    ports[5].uartclk = 64000000;
    ports[7].type = 4;
    set(ports[7].driver, "exar_serial");
    int status = -1;
    EXPECT_EQ(summary(ports, 3, status),
              "note: the open files of 3 processes of other users could not be read; run as root to see every "
              "program that holds a port open\n"
              "summary: the adapter can be found on /dev/ttyS5, /dev/ttyS7 (perhaps)\n");
    EXPECT_EQ(status, 0);
}

// gather and find_holders on a made tree: what each file says, read the way
// the kernel lays it out.
class MadeTree : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and it holds the real path afterwards.
        std::string pattern = testing::TempDir() + "fcp-check-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        for (const char* folder : {"dev", "sys", "proc", "run/lock", "etc"}) {
            std::filesystem::create_directories(top_ / folder);
        }
        // Kept as members so that the c_str() pointers given to Roots stay valid for the whole
        // test; changing one of these strings later could leave its pointer dangling.
        dev_ = (top_ / "dev").string();
        sys_ = (top_ / "sys").string();
        proc_ = (top_ / "proc").string();
        run_ = (top_ / "run").string();
        etc_ = (top_ / "etc").string();
        roots_ = Roots{dev_.c_str(), sys_.c_str(), proc_.c_str(), run_.c_str(), etc_.c_str()};
        write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nada:x:1000:1000::/home/ada:/bin/sh\n");
        write("etc/group", "root:x:0:\ndialout:x:20:ada,bob\nada:x:1000:\n");
    }
    // remove_all deletes symbolic links without following them, so links that name real devices
    // such as /dev/ttyS1 do no harm to the host.
    void TearDown() override { std::filesystem::remove_all(top_); }

    // Creates the parent folders and replaces a file that already exists. The temporary stream is
    // closed at the end of the statement, so the text is on disk before the next call reads it.
    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((top_ / path).parent_path());
        std::ofstream(top_ / path) << text;
    }
    // Takes the link first and its target second, the reverse of create_symlink. The target is
    // stored as given and need not exist.
    void link(const std::string& path, const std::string& target)
    {
        std::filesystem::create_directories((top_ / path).parent_path());
        std::filesystem::create_symlink(target, top_ / path);
    }
    // /sys/class/tty/ttyS<index> as the 8250 driver makes it.
    void uart(int index, int type, unsigned long uartclk, const char* driver, bool console)
    {
        const std::string tty = "sys/class/tty/ttyS" + std::to_string(index);
        write(tty + "/type", std::to_string(type) + "\n");
        write(tty + "/uartclk", std::to_string(uartclk) + "\n");
        write(tty + "/console", console ? "Y\n" : "N\n");
        // The file only serves to make the driver's folder; two ports may share a driver, as the
        // second write just empties it again.
        write("sys/drivers/" + std::string(driver) + "/.keep", "");
        std::filesystem::create_directories(top_ / "sys/devices/port" / std::to_string(index));
        // A relative target counts from the folder that holds the link: three steps up from
        // sys/class/tty/ttyS0 is sys, which leads to sys/devices/port/0. The driver link below
        // climbs from sys/devices/port/0 in the same way, and the last part of its target is the
        // driver's name.
        link(tty + "/device", "../../../devices/port/" + std::to_string(index));
        link("sys/devices/port/" + std::to_string(index) + "/driver", "../../../drivers/" + std::string(driver));
    }

    std::filesystem::path top_;
    std::string dev_, sys_, proc_, run_, etc_;
    Roots roots_;
};

TEST_F(MadeTree, ReadsTheDriversAttributesConsolesAndLocks)
{
    // The console attribute is N here, so the console found for ttyS0 below can only come from
    // proc/consoles.
    uart(0, 4, 1843200, "serial8250", false);
    uart(4, 4, 64000000, "serial", false);
    uart(5, 0, 1843200, "serial8250", false);
    write("proc/consoles", "ttyS0                -W- (EC p a)    4:64\n");
    write("run/lock/LCK..ttyS4", "       977\n");
    // This folder is what makes pid 977 a living process; 4242 gets none, so its lock counts as
    // stale.
    std::filesystem::create_directories(top_ / "proc/977");
    write("run/lock/LCK..ttyS5", "      4242\n"); // no such process: stale
    // A regular file, as making a device node needs privileges; hence the node exists but is not a
    // character device.
    write("dev/ttyS4", "");

    // User id, name, group ids and how many of those are in use; they match ada in the made etc
    // files.
    const Caller caller{1000, {'a', 'd', 'a', '\0'}, {1000}, 1};
    const PortFacts com1 = gather(roots_, caller, 0);
    EXPECT_TRUE(com1.in_kernel);
    // No dev/ttyS0 was written, so this shows that the kernel's view and the device node are read
    // independently.
    EXPECT_FALSE(com1.node_exists);
    EXPECT_EQ(com1.type, 4);
    EXPECT_EQ(com1.uartclk, 1843200UL);
    EXPECT_STREQ(com1.driver.data(), "serial8250");
    EXPECT_TRUE(com1.console); // from /proc/consoles

    const PortFacts card = gather(roots_, caller, 4);
    EXPECT_TRUE(card.node_exists);
    EXPECT_FALSE(S_ISCHR(card.mode));
    EXPECT_STREQ(card.driver.data(), "serial");
    EXPECT_FALSE(card.console);
    EXPECT_EQ(card.lock_pid, 977);
    EXPECT_FALSE(card.lock_stale);

    const PortFacts phantom = gather(roots_, caller, 5);
    EXPECT_EQ(phantom.type, 0);
    EXPECT_EQ(phantom.lock_pid, 4242);
    EXPECT_TRUE(phantom.lock_stale);

    // The last port of the range has no folder under sys/class/tty, which is what absence from the
    // kernel looks like.
    EXPECT_FALSE(gather(roots_, caller, 8).in_kernel);
}

TEST_F(MadeTree, ListsTheGroupMembersOfDialout)
{
    // The node's group is dialout (20) only where the test may chown; the
    // member list is read whatever the node's group, so check it through a
    // node whose group is the caller's own and a caller named in /etc/group.
    write("etc/group", "dialout:x:" + std::to_string(getegid()) + ":ada,bob\n");
    write("dev/ttyS3", "");
    // Bob has no session groups at all, so his match can only come from the member list; eve is
    // the counterexample who is not in it.
    const Caller bob{1001, {'b', 'o', 'b', '\0'}, {}, 0};
    const Caller eve{1002, {'e', 'v', 'e', '\0'}, {}, 0};
    EXPECT_TRUE(gather(roots_, bob, 3).group_lists_you);
    EXPECT_STREQ(gather(roots_, bob, 3).group.data(), "dialout");
    EXPECT_FALSE(gather(roots_, eve, 3).group_lists_you);
    EXPECT_FALSE(gather(roots_, eve, 3).in_group);
}

TEST_F(MadeTree, FindsTheProgramsThatHoldAPortOpen)
{
    // The links name /dev/ttyS1 itself, not a path inside the made tree, because that is the text
    // the kernel shows for an open port.
    link("proc/412/fd/0", "/dev/ttyS1");
    link("proc/412/fd/1", "/dev/ttyS1");
    link("proc/412/fd/2", "/dev/ttyS1");
    write("proc/412/comm", "agetty\n");
    // The name begins with ttyS1, so matching by prefix would wrongly give port 1 a second holder.
    link("proc/977/fd/3", "/dev/ttyS10"); // not a scanned port
    link("proc/977/fd/4", "/dev/ttyS4");
    write("proc/977/comm", "slcand\n");
    link("proc/980/fd/0", "/dev/pts/3");
    write("proc/self", ""); // not a pid

    std::array<PortFacts, CHECK_PORT_COUNT> ports{};
    for (int index = 0; index < CHECK_PORT_COUNT; ++index) {
        // gather is not called here, so the index has to be filled in by hand.
        ports.at(static_cast<std::size_t>(index)).index = index;
    }
    // The result is 0 because the test owns the whole made tree and can read each fd folder in it.
    EXPECT_EQ(find_holders(roots_, ports), 0);
    // An ASSERT, so that holders[0] is not examined when nothing was found.
    ASSERT_EQ(ports[1].holder_count, 1U); // once, for all three descriptors
    EXPECT_EQ(ports[1].holders[0].pid, 412);
    EXPECT_STREQ(ports[1].holders[0].command.data(), "agetty");
    ASSERT_EQ(ports[4].holder_count, 1U);
    EXPECT_STREQ(ports[4].holders[0].command.data(), "slcand");
    for (const int index : {0, 2, 3, 5, 6, 7, 8}) {
        EXPECT_EQ(ports.at(static_cast<std::size_t>(index)).holder_count, 0U) << "ttyS" << index;
    }
}

} // namespace
