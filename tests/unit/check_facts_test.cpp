// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check's facts, read from a made /dev, /sys, /proc, /run and
// /etc tree laid out as the kernel and the system lay them out, hostile
// forms included: what a local user can put in /run/lock or name a process,
// and what root's own settings make the kernel print.
#include "accounts.h"
#include "facts.h"
#include "look.h"
#include "ports.h"
#include "processes.h"
#include "words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class MadeTree : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "fcp-check-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
        for (const char* folder : {"dev", "sys", "proc", "run/lock", "etc"}) {
            std::filesystem::create_directories(top_ / folder);
        }
        dev_ = (top_ / "dev").string();
        sys_ = (top_ / "sys").string();
        proc_ = (top_ / "proc").string();
        run_ = (top_ / "run").string();
        etc_ = (top_ / "etc").string();
        usr_ = (top_ / "usr").string();
        top_name_ = top_.string();
        lib_ = (top_ / "lib").string();
        roots_ = Roots{dev_.c_str(), sys_.c_str(), proc_.c_str(),     run_.c_str(),
                       etc_.c_str(), usr_.c_str(), top_name_.c_str(), lib_.c_str()};
        write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nada:x:1000:1000::/home/ada:/bin/sh\n");
        write("etc/group", "root:x:0:\ndialout:x:20:ada,bob\nada:x:1000:\n");
        ada_.uid = 1000;
        ada_.name.assign("ada");
        ada_.groups[0] = 1000;
        ada_.group_count = 1;
    }
    void TearDown() override { std::filesystem::remove_all(top_); }

public: // for the rows' own lambdas
    void write(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories((top_ / path).parent_path());
        std::ofstream(top_ / path) << text;
    }
    void link(const std::string& path, const std::string& target)
    {
        std::filesystem::create_directories((top_ / path).parent_path());
        std::filesystem::create_symlink(target, top_ / path);
    }
    [[nodiscard]] std::string at(const std::string& path) const { return (top_ / path).string(); }
    // /sys/class/tty/ttyS<index> as the 8250 driver makes it.
    void uart(int index, const std::string& type, const std::string& uartclk, const char* driver, bool console = false)
    {
        const std::string tty = "sys/class/tty/ttyS" + std::to_string(index);
        write(tty + "/type", type + "\n");
        write(tty + "/uartclk", uartclk + "\n");
        write(tty + "/console", console ? "Y\n" : "N\n");
        write("sys/drivers/" + std::string(driver) + "/.keep", "");
        std::filesystem::create_directories(top_ / "sys/devices/port" / std::to_string(index));
        link(tty + "/device", "../../../devices/port/" + std::to_string(index));
        link("sys/devices/port/" + std::to_string(index) + "/driver", "../../../drivers/" + std::string(driver));
    }
    [[nodiscard]] PortFacts facts(int index, const Caller& caller, bool hidepid = false) const
    {
        return gather(roots_, caller, index, hidepid);
    }
    [[nodiscard]] PortFacts facts(int index) const { return facts(index, ada_); }

protected:
    std::filesystem::path top_;
    std::string dev_, sys_, proc_, run_, etc_, usr_, top_name_, lib_;
    Roots roots_;
    Caller ada_;
};

TEST_F(MadeTree, ReadsTheDriversAttributesAndConsoles)
{
    uart(0, "4", "1843200", "serial8250");
    uart(4, "4", "64000000", "serial");
    uart(5, "0", "1843200", "serial8250");
    write("proc/consoles", "ttyS0                -W- (EC p a)    4:64\n");
    write("dev/ttyS4", "");

    const PortFacts com1 = facts(0);
    EXPECT_TRUE(com1.in_kernel);
    EXPECT_FALSE(com1.node_exists);
    EXPECT_EQ(com1.type.value, 4);
    EXPECT_EQ(com1.uartclk.value, 1843200);
    EXPECT_EQ(com1.driver.view(), "serial8250");
    EXPECT_TRUE(com1.console); // from /proc/consoles, by its device number

    const PortFacts card = facts(4);
    EXPECT_TRUE(card.node_exists);
    EXPECT_FALSE(S_ISCHR(card.mode));
    EXPECT_EQ(card.driver.view(), "serial");
    EXPECT_FALSE(card.console);

    const PortFacts phantom = facts(5);
    EXPECT_TRUE(phantom.type.known());
    EXPECT_EQ(phantom.type.value, 0);

    EXPECT_FALSE(facts(8).in_kernel);
}

// What the kernel can print as uartclk and type, and what a made file can
// hold: each read as the clock it means, or as unreadable, never as 0.
TEST_F(MadeTree, ReadsEveryClockTheKernelCanShowAndNothingElse)
{
    struct Row {
        const char* uartclk;
        Trouble trouble;
        std::int64_t clock;
    };
    const Row rows[] = {
        {"1843200", Trouble::none, 1843200},
        {"0", Trouble::none, 0},
        {"-1", Trouble::none, 4294967295},          // baud_base 268435455: 16 times it overflows the int
        {"-1094967296", Trouble::none, 3200000000}, // 3.2 GHz
        {"-16000000", Trouble::none, 4278967296},
        {"-2147483648", Trouble::none, 2147483648},
        {"18446744073709551615", Trouble::malformed, 0},
        {"4294967296", Trouble::malformed, 0},
        {"fast", Trouble::malformed, 0},
        {"", Trouble::malformed, 0},
    };
    for (const Row& row : rows) {
        std::filesystem::remove_all(top_ / "sys");
        uart(1, "4", row.uartclk, "serial8250");
        const PortFacts port = facts(1);
        EXPECT_EQ(port.uartclk.trouble, row.trouble) << row.uartclk;
        EXPECT_EQ(port.uartclk.value, row.clock) << row.uartclk;
    }
    std::filesystem::remove(top_ / "sys/class/tty/ttyS1/uartclk");
    std::filesystem::remove(top_ / "sys/class/tty/ttyS1/type");
    EXPECT_EQ(facts(1).uartclk.trouble, Trouble::missing);
    EXPECT_EQ(facts(1).type.trouble, Trouble::missing); // not "no UART"
    write("sys/class/tty/ttyS1/type", "sixteen\n");
    EXPECT_EQ(facts(1).type.trouble, Trouble::malformed);
}

TEST_F(MadeTree, NamesTheDriverAtTheEndOfALinkOfAnyLength)
{
    std::filesystem::create_directories(top_ / "sys/devices/uart");
    write("sys/class/tty/ttyS3/type", "4\n");
    // A link longer than a small buffer, whose cut end could read as another driver.
    const std::string longer = std::string(3000, '/') + "dw-apb-uart";
    link("sys/class/tty/ttyS3/device", "../../../devices/uart");
    link("sys/devices/uart/driver", "../../drivers" + longer);
    EXPECT_EQ(facts(3).driver.view(), "dw-apb-uart");
    EXPECT_EQ(facts(3).driver_trouble, Trouble::none);
    std::filesystem::remove(top_ / "sys/devices/uart/driver");
    EXPECT_EQ(facts(3).driver_trouble, Trouble::missing);
}

// /run/lock is world-writable: whatever is there is read without hanging,
// without following a link and without taking a wrapped number for a pid.
TEST_F(MadeTree, ReadsLockFilesOfEveryKind)
{
    std::filesystem::create_directories(top_ / "proc/977");
    std::filesystem::create_directories(top_ / "proc/self"); // a mounted /proc
    write("pid-file", "977\n");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    struct Row {
        const char* name;
        void (*make)(MadeTree&, const std::string&);
        bool exists;
        Trouble trouble;
        int pid;
        PortFacts::LockOwner owner;
    };
    using Owner = PortFacts::LockOwner;
    const Row rows[] = {
        {"none", [](MadeTree&, const std::string&) {}, false, Trouble::none, 0, Owner::alive},
        {"live", [](MadeTree& t, const std::string& p) { t.write(p, "       977\n"); }, true, Trouble::none, 977,
         Owner::alive},
        {"stale", [](MadeTree& t, const std::string& p) { t.write(p, "      4242\n"); }, true, Trouble::none, 4242,
         Owner::gone},
        {"fifo", [](MadeTree&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, true,
         Trouble::not_a_file, 0, Owner::alive},
        {"fifo-through-link", [](MadeTree& t, const std::string& p) { t.link(p, t.at("fifo")); }, true, Trouble::link,
         0, Owner::alive},
        {"link-to-pid", [](MadeTree& t, const std::string& p) { t.link(p, t.at("pid-file")); }, true, Trouble::link, 0,
         Owner::alive},
        {"wraps-to-1", [](MadeTree& t, const std::string& p) { t.write(p, "4294967297\n"); }, true, Trouble::malformed,
         0, Owner::alive},
        {"wraps-to-minus-1", [](MadeTree& t, const std::string& p) { t.write(p, "99999999999999999999\n"); }, true,
         Trouble::malformed, 0, Owner::alive},
        {"empty", [](MadeTree& t, const std::string& p) { t.write(p, ""); }, true, Trouble::malformed, 0, Owner::alive},
        {"endless", [](MadeTree& t, const std::string& p) { t.write(p, std::string(100000, ' ')); }, true,
         Trouble::too_long, 0, Owner::alive},
    };
    for (const Row& row : rows) {
        const std::string path = at("run/lock/LCK..ttyS6");
        std::filesystem::remove(path);
        row.make(*this, path);
        const PortFacts port = facts(6);
        EXPECT_EQ(port.lock_exists, row.exists) << row.name;
        EXPECT_EQ(port.lock_trouble, row.trouble) << row.name;
        EXPECT_EQ(port.lock_pid, row.pid) << row.name;
        EXPECT_EQ(port.lock_owner, row.owner) << row.name;
    }
    // Where /proc hides other users' processes, a missing pid may still run.
    write("run/lock/LCK..ttyS7", "         1\n");
    EXPECT_EQ(facts(7, ada_, true).lock_owner, PortFacts::LockOwner::unknown);
    EXPECT_EQ(facts(7, ada_, false).lock_owner, PortFacts::LockOwner::gone);
    // Where /proc is not mounted, no pid can be seen to run or not.
    std::filesystem::remove(top_ / "proc/self");
    EXPECT_EQ(facts(7, ada_, false).lock_owner, PortFacts::LockOwner::unknown);
}

// /run/can-port, as the boot's scan leaves it, and as anyone who can write
// /run could: only a regular file that is one port's path names a port.
TEST_F(MadeTree, TakesThePortTheBootFoundAndNothingElse)
{
    write("valid", "/dev/ttyS4\n");
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    struct Row {
        const char* name;
        void (*make)(MadeTree&, const std::string&);
        Trouble trouble;
        int port;
    };
    const Row rows[] = {
        {"the unit's", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS2\n"); }, Trouble::none, 2},
        {"first", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS0\n"); }, Trouble::none, 0},
        {"last, no newline", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS8"); }, Trouble::none, 8},
        {"absent", [](MadeTree&, const std::string&) {}, Trouble::missing, -1},
        {"past the last", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS9\n"); }, Trouble::malformed,
         -1},
        {"two digits", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS10\n"); }, Trouble::malformed, -1},
        {"leading zero", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS02\n"); }, Trouble::malformed,
         -1},
        {"negative", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS-1\n"); }, Trouble::malformed, -1},
        {"another device", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyUSB0\n"); }, Trouble::malformed,
         -1},
        {"another name of its length", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyA2\n"); },
         Trouble::malformed, -1},
        {"a blank before", [](MadeTree& t, const std::string& p) { t.write(p, " /dev/ttyS2\n"); }, Trouble::malformed,
         -1},
        {"two lines", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS2\n/dev/ttyS3\n"); },
         Trouble::malformed, -1},
        {"label injection", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS2\"} 1\n"); },
         Trouble::malformed, -1},
        {"empty", [](MadeTree& t, const std::string& p) { t.write(p, ""); }, Trouble::malformed, -1},
        {"junk", [](MadeTree& t, const std::string& p) { t.write(p, std::string("\x1b[2J\0\xff", 6)); },
         Trouble::malformed, -1},
        {"a long line", [](MadeTree& t, const std::string& p) { t.write(p, "/dev/ttyS2" + std::string(100000, ' ')); },
         Trouble::too_long, -1},
        {"a link to a valid file", [](MadeTree& t, const std::string& p) { t.link(p, t.at("valid")); }, Trouble::link,
         -1},
        {"a link to a FIFO", [](MadeTree& t, const std::string& p) { t.link(p, t.at("fifo")); }, Trouble::link, -1},
        {"a FIFO", [](MadeTree&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, Trouble::not_a_file,
         -1},
        {"a directory", [](MadeTree&, const std::string& p) { std::filesystem::create_directory(p); },
         Trouble::not_a_file, -1},
    };
    for (const Row& row : rows) {
        const std::string path = at("run/can-port");
        std::filesystem::remove_all(path);
        row.make(*this, path);
        const Reading found = read_found_port(roots_);
        EXPECT_EQ(found.trouble, row.trouble) << row.name;
        EXPECT_EQ(found.known() ? static_cast<int>(found.value) : -1, row.port) << row.name;
    }
}

TEST_F(MadeTree, NoticesHidepid)
{
    const std::string proc_line = "22 26 0:21 / " + proc_ + " rw,nosuid,nodev,noexec,relatime shared:12 - proc proc ";
    struct Row {
        std::string options;
        bool hides;
        std::string source = "proc";
    };
    const Row rows[] = {
        {"rw", false},
        {"rw,hidepid=invisible", true},
        {"rw,hidepid=2", true},
        {"rw,hidepid=noaccess,gid=4", true},
        {"rw,hidepid=1", true},
        {"rw,hidepid=ptraceable", true},
        {"rw,hidepid=0", false},
        {"rw,hidepid=off", false},
        {"rw,subset=pid", false}, // hides what is no process, no process
        {"rw,subset=pid,hidepid=invisible", true},
        // `mount -t proc hidepid=2 /proc`: the source, which hides nothing.
        {"rw", false, "hidepid=2"},
        {"rw,hidepid=2", true, "hidepid=0"},
        {"rw,gid=4", false, "x,hidepid=2"},
    };
    for (const Row& row : rows) {
        write("proc/self/mountinfo", "21 26 0:20 / /sys rw - sysfs sysfs rw,hidepid=2\n22 26 0:21 / " + proc_ +
                                         " rw,nosuid,nodev,noexec,relatime shared:12 - proc " + row.source + " " +
                                         row.options + "\n");
        EXPECT_EQ(proc_hides_processes(roots_), row.hides) << row.source << " " << row.options;
    }
    // A proc mounted on top of another (ProtectProc=, a container's own) is the
    // one in sight: the last line for the mount point.
    for (const Row& row : rows) {
        for (const std::string& other : {std::string("rw"), std::string("rw,hidepid=2")}) {
            write("proc/self/mountinfo",
                  proc_line + other + "\n" + "23 22 0:22 / " + proc_ + " rw - proc proc " + row.options + "\n");
            EXPECT_EQ(proc_hides_processes(roots_), row.hides) << row.options << " over " << other;
        }
    }
}

TEST_F(MadeTree, ListsTheGroupMembersOfTheNodesGroup)
{
    // The node's group is dialout (20) only where the test may chown; the
    // member list is read whatever the node's group, so check it through a
    // node whose group is the caller's own.
    const std::string gid = std::to_string(getegid());
    const std::string late = std::string(5000, 'm') + ",bob"; // past any 4096-byte line buffer
    write("etc/group", "dialout:x:" + gid + ":" + late + "\n");
    write("dev/ttyS3", "");
    Caller bob;
    bob.name.assign("bob");
    Caller bobb;
    bobb.name.assign("bobb");
    EXPECT_TRUE(facts(3, bob).group_lists_you);
    EXPECT_EQ(facts(3, bob).group.view(), "dialout");
    EXPECT_FALSE(facts(3, bobb).group_lists_you);
    EXPECT_FALSE(facts(3, bobb).in_group);

    // ",bob" cut out of "bobby" by a line buffer must not list bob.
    write("etc/group", "dialout:x:" + gid + ":" + std::string(4090, 'm') + ",bobby\n");
    EXPECT_FALSE(facts(3, bob).group_lists_you);
    // A gid field that is not a number is no group, not group 0.
    write("etc/group", "staff:x:x" + gid + ":bob\nwheel:x::bob\n");
    EXPECT_FALSE(facts(3, bob).group_lists_you);
    EXPECT_EQ(facts(3, bob).group.view(), gid);
}

TEST_F(MadeTree, NamesOwnersFromWholeLinesOnly)
{
    // A GECOS past 4096 bytes whose tail looks like an entry of uid 0.
    const std::string uid = std::to_string(geteuid());
    write("etc/passwd", "eve:x:4000:4000:" + std::string(4100 - 16, 'g') + ":x:" + uid + ":0:/:/bin/sh\n" +
                            "owner:x:" + uid + ":0::/:/bin/sh\n");
    write("dev/ttyS2", "");
    EXPECT_EQ(facts(2).owner.view(), "owner");
    write("etc/passwd", "eve:x:" + uid + "x:0::/:/bin/sh\n");
    EXPECT_EQ(facts(2).owner.view(), uid); // no name: the number
}

// A ttyS node is known by its number, not its name. Nodes need root to make.
TEST_F(MadeTree, JudgesANodeAsTheDeviceItIs)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "making device nodes needs root (CI runs as root)";
    }
    uart(0, "4", "1843200", "serial8250", true);
    uart(4, "4", "32000000", "serial8250");
    ASSERT_EQ(mknod(at("dev/ttyS4").c_str(), S_IFCHR | 0660, makedev(4, 64)), 0);
    const PortFacts console = facts(4);
    EXPECT_EQ(console.tty.view(), "ttyS0");
    EXPECT_EQ(console.device, makedev(4, 64));
    EXPECT_TRUE(console.console);
    EXPECT_EQ(console.uartclk.value, 1843200);
    EXPECT_FALSE(console.node_is_link);

    std::filesystem::remove(top_ / "dev/ttyS4");
    ASSERT_EQ(mknod(at("dev/ttyS0").c_str(), S_IFCHR | 0660, makedev(4, 64)), 0);
    link("dev/ttyS4", "ttyS0");
    EXPECT_TRUE(facts(4).node_is_link);
    EXPECT_EQ(facts(4).tty.view(), "ttyS0");

    std::filesystem::remove(top_ / "dev/ttyS4");
    ASSERT_EQ(mknod(at("dev/ttyS4").c_str(), S_IFCHR | 0660, makedev(4, 68)), 0);
    EXPECT_EQ(facts(4).tty.view(), "ttyS4");
    EXPECT_EQ(facts(4).uartclk.value, 32000000);
    EXPECT_FALSE(facts(4).pseudo_terminal);

    // A pty slave at a ttyS path (socat's link, ser2net's), every major of them; /dev/null is none.
    std::filesystem::remove(top_ / "dev/ttyS4");
    for (const unsigned major_number : {136U, 143U}) {
        ASSERT_EQ(mknod(at("dev/ttyS3").c_str(), S_IFCHR | 0620, makedev(major_number, 7)), 0);
        EXPECT_TRUE(facts(3).pseudo_terminal) << major_number;
        std::filesystem::remove(top_ / "dev/ttyS3");
    }
    link("dev/ttyS3", "/dev/null");
    EXPECT_FALSE(facts(3).pseudo_terminal);
}

// Holders are found by what each descriptor really is (stat), so an alias
// node counts and a file that only bears a port's name does not.
TEST_F(MadeTree, FindsTheProgramsThatHoldAPortOpen)
{
    struct stat null_device {};
    struct stat zero_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    ASSERT_EQ(stat("/dev/zero", &zero_device), 0);
    link("dev/modem", "/dev/null"); // an alias of "ttyS1"
    write("other-namespace/dev/ttyS1", "");

    link("proc/412/fd/0", "/dev/null");
    link("proc/412/fd/1", "/dev/null");
    link("proc/412/fd/2", at("dev/modem"));
    write("proc/412/comm", "\x1b[9A\x1b[J\n");
    link("proc/977/fd/4", "/dev/zero");
    write("proc/977/comm", "slcand\n");
    link("proc/978/fd/0", at("other-namespace/dev/ttyS1")); // a regular file of that name
    link("proc/979/fd/0", "/dev/ttyS1 (deleted)");          // ended with it: nothing to stat
    link("proc/4294967297/fd/0", "/dev/null");              // not a pid: would read as pid 1
    for (int pid = 500; pid < 506; ++pid) {
        link("proc/" + std::to_string(pid) + "/fd/9", "/dev/zero");
    }
    std::filesystem::create_directories(top_ / "proc/self");

    std::array<PortFacts, PORT_COUNT> ports{};
    for (int index = 0; index < PORT_COUNT; ++index) {
        ports.at(static_cast<std::size_t>(index)).index = index;
        ports.at(static_cast<std::size_t>(index)).device = makedev(4, 64 + static_cast<unsigned>(index));
    }
    ports[1].device = null_device.st_rdev;
    ports[4].device = zero_device.st_rdev;
    Surroundings surroundings;
    look_at_processes(roots_, ports, surroundings);
    EXPECT_EQ(surroundings.hidden_processes, 0);
    ASSERT_EQ(ports[1].holders.size(), 1U); // once, for all three descriptors
    EXPECT_EQ(ports[1].holders[0].pid, 412);
    EXPECT_EQ(ports[1].holders[0].command.view(), "\x1b[9A\x1b[J"); // kept as it is; escaped when printed
    EXPECT_EQ(ports[1].holders.more(), 0U);
    EXPECT_EQ(ports[4].holders.size(), 4U); // 977 and the six others: four, and three more
    EXPECT_EQ(ports[4].holders.more(), 3U);
    for (const int index : {0, 2, 3, 5, 6, 7, 8}) {
        EXPECT_EQ(ports.at(static_cast<std::size_t>(index)).holders.size(), 0U) << "ttyS" << index;
    }
}

TEST_F(MadeTree, ProcessesThatEndedAreNotCountedAsHidden)
{
    std::filesystem::create_directories(top_ / "proc/300/fd");
    std::filesystem::permissions(top_ / "proc/300/fd", std::filesystem::perms::none); // another user's
    std::filesystem::create_directories(top_ / "proc/301");                           // no fd folder: the process ended
    std::filesystem::permissions(top_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    // Root reads every folder, so root looks as nobody, in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0)) {
            _exit(3);
        }
        std::array<PortFacts, PORT_COUNT> ports{};
        Surroundings surroundings;
        look_at_processes(roots_, ports, surroundings);
        _exit(surroundings.hidden_processes);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the hidden processes counted (3: setresuid failed)";
    std::filesystem::permissions(top_ / "proc/300/fd", std::filesystem::perms::owner_all);
}

// Another user's process shows its controlling terminal in /proc/<pid>/stat
// where its descriptors cannot be read: a getty run by root is seen by any
// user so. The process name comes before the fields and may hold anything.
TEST_F(MadeTree, SeesAHiddenProcessOnItsControllingTerminal)
{
    const auto hidden = [&](int pid, const std::string& stat, const char* comm) {
        const std::string folder = "proc/" + std::to_string(pid);
        std::filesystem::create_directories(top_ / folder / "fd");
        std::filesystem::permissions(top_ / folder / "fd", std::filesystem::perms::none);
        write(folder + "/stat", stat);
        write(folder + "/comm", std::string(comm) + "\n");
    };
    // ttyS1 is 4:65, so tty_nr (4 << 8) | 65 = 1089; pts 300 is 136:300: (136 << 8) | 44 | (256 << 12), its minor
    // split.
    hidden(300, "300 (agetty) S 1 300 300 1089 300 4194560 0 0\n", "agetty");
    hidden(301, "301 (x) S 1 1 1 1089 ) S 1 301 301 0 -1 4194560\n", "x) S 1 1 1 1089 ");
    hidden(302, "302 (agetty) S 1 302 302 1x89 -1 4194560\n", "agetty");
    hidden(303, "303 (login) S 1 303 303 1083436 303 0\n", "login");
    hidden(304, "304 (bash) S 1 304 304 1089 304 0\n", "bash");
    std::filesystem::permissions(top_, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0)) {
            _exit(100);
        }
        std::array<PortFacts, 2> ports{};
        ports[0].device = makedev(4, 65);
        ports[1].device = makedev(136, 300);
        Surroundings everyone;
        look_at_processes(roots_, ports, everyone);
        int wrong = 0;
        // 301's made fields and 302's malformed number are no terminal; readdir's order is the kernel's.
        const int first = ports[0].holders[0].pid;
        const int second = ports[0].holders[1].pid;
        wrong |= ports[0].holders.size() == 2 && first + second == 604 && (first == 300 || first == 304) ? 0 : 1;
        wrong |= ports[1].holders.size() == 1 && ports[1].holders[0].pid == 303 ? 0 : 2;
        wrong |= everyone.hidden_processes == 5 ? 0 : 4;
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 ttyS1's holders, 2 the pty's, 4 the hidden count";
    for (const int pid : {300, 301, 302, 303, 304}) {
        std::filesystem::permissions(top_ / ("proc/" + std::to_string(pid) + "/fd"), std::filesystem::perms::owner_all);
    }
}

// /run/utmp's records, as glibc lays them out: type, pid, the line's name.
std::string utmp_record(std::int16_t type, std::int32_t pid, const std::string& line)
{
    std::string record(384, '\0');
    std::memcpy(record.data(), &type, sizeof type);
    std::memcpy(record.data() + 4, &pid, sizeof pid);
    std::memcpy(record.data() + 8, line.data(), std::min<std::size_t>(line.size(), 32));
    return record;
}

// A getty waiting on a line and a session on another are found by the device
// the line's node opens; records of ended processes, other kinds, names that
// leave /dev and a record cut short are not.
TEST_F(MadeTree, FindsTheLoginRecordsOnEachLine)
{
    struct Line {
        const char* node;
        const char* device;
    };
    for (const Line line : {Line{"dev/ttyS1", "/dev/null"}, Line{"dev/ttyS2", "/dev/zero"},
                            Line{"dev/ttyS3", "/dev/full"}, Line{"dev/ttyS4", "/dev/random"}}) {
        link(line.node, line.device);
    }
    link("dev/serial0", "ttyS4");
    std::filesystem::create_directories(top_ / "proc/612");
    std::filesystem::create_directories(top_ / "proc/613");
    std::filesystem::create_directories(top_ / "proc/615");
    const std::string full_name(32, 'x');                       // no zero at its end
    write("run/utmp", utmp_record(6, 612, "ttyS1") +            // LOGIN_PROCESS: a getty waits
                          utmp_record(7, 613, "ttyS2") +        // USER_PROCESS: a session
                          utmp_record(8, 615, "ttyS3") +        // DEAD_PROCESS
                          utmp_record(6, 614, "ttyS3") +        // its process is gone
                          utmp_record(6, 615, "../dev/ttyS3") + // leaves /dev
                          utmp_record(6, 615, full_name) + utmp_record(6, 0, "ttyS3") +
                          utmp_record(7, 615, "serial0") + // another name of ttyS4
                          utmp_record(6, 615, "ttyS3").substr(0, 200));
    const auto devices = [&](bool hidepid) {
        std::array<PortFacts, 5> ports{};
        for (std::size_t i = 1; i < ports.size(); ++i) {
            struct stat status {};
            EXPECT_EQ(stat(at("dev/ttyS" + std::to_string(i)).c_str(), &status), 0);
            ports.at(i).device = status.st_rdev;
        }
        read_logins(roots_, ports, hidepid);
        std::array<int, 5> pids{};
        for (std::size_t i = 0; i < ports.size(); ++i) {
            pids.at(i) = ports.at(i).login_pid;
        }
        return pids;
    };
    EXPECT_EQ(devices(false), (std::array<int, 5>{0, 612, 613, 0, 615}));
    // Where /proc hides other users' processes, an ended one cannot be told.
    EXPECT_EQ(devices(true), (std::array<int, 5>{0, 612, 613, 614, 615}));
    for (const char* hostile : {"fifo", "link"}) {
        std::filesystem::remove(top_ / "run/utmp");
        if (std::string(hostile) == "fifo") {
            ASSERT_EQ(mkfifo(at("run/utmp").c_str(), 0644), 0);
        } else {
            write("utmp-elsewhere", utmp_record(6, 612, "ttyS1"));
            link("run/utmp", at("utmp-elsewhere"));
        }
        EXPECT_EQ(devices(false), (std::array<int, 5>{})) << hostile;
    }
}

// A getty is enabled as systemd counts it: by the name of a link in a
// target's .wants folder of any unit folder, whatever it points to, unless
// the link, the unit or its template is masked in the folder that decides.
TEST_F(MadeTree, CountsAGettysEnableLinkAsSystemdDoes)
{
    const std::string wants = "etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service";
    const std::string unit = "etc/systemd/system/serial-getty@ttyS1.service";
    const std::string lib_template = "lib/systemd/system/serial-getty@.service";
    using Make = void (*)(MadeTree&, const std::string&, const std::string&, const std::string&);
    struct Row {
        const char* name;
        Make make;
        bool enabled;
        bool masked;
        const char* link; // the link that enables it, as the system names it
    };
    const Row rows[] = {
        {"nothing", [](MadeTree&, const std::string&, const std::string&, const std::string&) {}, false, false, ""},
        {"a plain enable link",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string& l) {
             t.write(l, "[Service]\n");
             t.link(w, "/lib/systemd/system/serial-getty@.service");
         },
         true, false, "/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"},
        {"a link to a file that is gone",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string&) { t.link(w, "/nowhere"); }, true,
         false, "/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"},
        {"a link to itself",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string&) {
             t.link(w, "serial-getty@ttyS1.service");
         },
         true, false, "/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"},
        {"a link in /run's generator folder",
         [](MadeTree& t, const std::string&, const std::string&, const std::string&) {
             t.link("run/systemd/generator/getty.target.wants/serial-getty@ttyS1.service", "/nowhere");
         },
         true, false, "/run/systemd/generator/getty.target.wants/serial-getty@ttyS1.service"},
        {"a link in /lib's multi-user.target.wants",
         [](MadeTree& t, const std::string&, const std::string&, const std::string&) {
             t.link("lib/systemd/system/multi-user.target.wants/serial-getty@ttyS1.service", "../x");
         },
         true, false, "/lib/systemd/system/multi-user.target.wants/serial-getty@ttyS1.service"},
        {"a masked instance (systemctl mask)",
         [](MadeTree& t, const std::string& w, const std::string& u, const std::string&) {
             t.link(w, "/nowhere");
             t.link(u, "/dev/null");
         },
         false, true, ""},
        {"a masked template",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string&) {
             t.link(w, "/nowhere");
             t.link("etc/systemd/system/serial-getty@.service", "/dev/null");
         },
         false, true, ""},
        {"an empty template in /run",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string& l) {
             t.link(w, "/nowhere");
             t.write(l, "[Service]\n");
             t.write("run/systemd/system/serial-getty@.service", "");
         },
         false, true, ""},
        {"a masked template, but the instance's own file first",
         [](MadeTree& t, const std::string& w, const std::string& u, const std::string&) {
             t.link(w, "/nowhere");
             t.write(u, "[Service]\n");
             t.link("etc/systemd/system/serial-getty@.service", "/dev/null");
         },
         true, false, "/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"},
        {"a mask in /lib after a file in /etc",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string& l) {
             t.link(w, "/nowhere");
             t.write("etc/systemd/system/serial-getty@.service", "[Service]\n");
             t.link(l, "/dev/null");
         },
         true, false, "/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"},
        {"the enable link itself to /dev/null",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string&) { t.link(w, "/dev/null"); },
         false, true, ""},
        {"a masked link in /etc hides one in /lib",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string&) {
             t.link(w, "/dev/null");
             t.link("lib/systemd/system/getty.target.wants/serial-getty@ttyS1.service", "../x");
         },
         false, true, ""},
        {"a regular file, not a link",
         [](MadeTree& t, const std::string& w, const std::string&, const std::string&) { t.write(w, "x\n"); }, false,
         false, ""},
        {"another port's link",
         [](MadeTree& t, const std::string&, const std::string&, const std::string&) {
             t.link("etc/systemd/system/getty.target.wants/serial-getty@ttyS10.service", "/nowhere");
         },
         false, false, ""},
    };
    for (const Row& row : rows) {
        for (const char* folder : {"etc", "run", "lib"}) {
            std::filesystem::remove_all(top_ / folder / "systemd");
        }
        row.make(*this, wants, unit, lib_template);
        const PortFacts port = facts(1);
        EXPECT_EQ(port.getty_enabled, row.enabled) << row.name;
        EXPECT_EQ(port.getty_masked, row.masked) << row.name;
        EXPECT_EQ(port.getty_link.view(), row.link) << row.name;
        EXPECT_TRUE(port.units_unreadable.empty()) << row.name;
    }
}

// A program's exit status, its output thrown away; 127 where it cannot run.
int run_quietly(std::vector<std::string> words)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// An advice is a test: each console, getty and clock step is applied as the
// check words it to a made machine (the systemctl commands run for real, with
// --root on the made tree: without --now, as nothing runs there to stop;
// the console's by editing the made kernel's command line and what the
// kernel then makes of it), and the check looks again: the hazard is gone.
TEST_F(MadeTree, EachSafetyStepAppliedAsWrittenEndsItsHazard)
{
    if (geteuid() != 0 || run_quietly({"systemctl", "--version"}) != 0) {
        GTEST_SKIP() << "needs root (device nodes) and systemctl (Debian package systemd)";
    }
    const std::string wants = "getty.target.wants/serial-getty@ttyS1.service";
    struct Row {
        const char* name;
        void (*make)(MadeTree&, const std::string&);
        Step step;
    };
    const Row rows[] = {
        {"enabled by systemctl enable",
         [](MadeTree& t, const std::string&) {
             ASSERT_EQ(run_quietly({"systemctl", "--root=" + t.at(""), "enable", "serial-getty@ttyS1.service"}), 0);
         },
         Step::getty},
        {"an enable link to a file that is gone",
         [](MadeTree& t, const std::string& w) { t.link("etc/systemd/system/" + w, "/nowhere"); }, Step::getty},
        {"an enable link a generator made",
         [](MadeTree& t, const std::string& w) {
             t.link("run/systemd/generator/" + w, "/lib/systemd/system/serial-getty@.service");
         },
         Step::getty},
        {"an enable link the vendor ships",
         [](MadeTree& t, const std::string& w) { t.link("lib/systemd/system/" + w, "../serial-getty@.service"); },
         Step::getty},
        {"the console on ttyS0",
         [](MadeTree& t, const std::string&) {
             t.write("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/vda1 ro console=ttyS0,115200n8 quiet\n");
             t.write("proc/consoles", "ttyS0                -W- (EC p a)    4:64\n");
             t.uart(0, "4", "1843200", "serial8250", true);
         },
         Step::console},
        // A card whose UART the documentation clocks at 32 MHz, which the kernel takes for a COM port's.
        {"a fast card's UART the kernel takes for slow",
         [](MadeTree& t, const std::string&) { t.uart(1, "4", "1843200", "serial8250"); }, Step::clock},
    };
    for (const Row& row : rows) {
        for (const char* folder : {"etc/systemd", "run/systemd", "lib/systemd", "proc", "sys", "dev"}) {
            std::filesystem::remove_all(top_ / folder);
        }
        write("lib/systemd/system/serial-getty@.service",
              "[Unit]\nDescription=Serial Getty on %I\n[Service]\nExecStart=-/sbin/agetty %I\n"
              "[Install]\nWantedBy=getty.target\n");
        std::filesystem::create_directories(top_ / "dev");
        for (unsigned index = 0; index < 2; ++index) {
            const std::string node = at("dev/ttyS" + std::to_string(index));
            ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0660, makedev(4, 64 + index)), 0);
        }
        row.make(*this, wants);
        const auto look = [&]() {
            Surroundings surroundings;
            const Devices devices = gather_all(roots_, ada_, surroundings);
            const Judgement judgement = judge(devices, surroundings);
            const Report report{ada_, devices, surroundings, judgement};
            return std::pair{judgement.advice.has(row.step), std::string(step_sentence(row.step, report).view())};
        };
        const auto [hazard, step] = look();
        ASSERT_TRUE(hazard) << row.name;
        if (row.step == Step::getty) {
            const std::regex command(R"(sudo systemctl (disable|mask) --now (serial-getty@ttyS\d\.service))");
            int applied = 0;
            for (std::sregex_iterator it(step.begin(), step.end(), command), end; it != end; ++it, ++applied) {
                EXPECT_EQ(run_quietly({"systemctl", "--root=" + at(""), (*it)[1].str(), (*it)[2].str()}), 0)
                    << row.name << ": " << it->str();
            }
            EXPECT_EQ(applied, 1) << row.name << ": " << step;
        } else if (row.step == Step::clock) {
            // "sudo setserial /dev/ttyS1 baud_base 2000000": the serial core then shows uartclk as 16
            // times the base baud, the documented clock.
            const std::regex command(R"(sudo setserial /dev/ttyS1 baud_base (\d+))");
            std::smatch words;
            ASSERT_TRUE(std::regex_search(step, words, command)) << step;
            const auto base_baud = static_cast<unsigned>(std::stoul(words[1].str()));
            write("sys/class/tty/ttyS1/uartclk", std::to_string(base_baud * 16) + "\n");
        } else {
            // "replace console=ttyS0 (with its speed) by console=tty0": the made kernel then lists tty0 (4:0).
            const std::regex replace(R"(replace (console=ttyS\d)[^\n]*\n?[^\n]* by (console=\w+),)");
            std::smatch words;
            ASSERT_TRUE(std::regex_search(step, words, replace)) << step;
            std::ifstream cmdline(at("proc/cmdline"));
            std::string line;
            std::getline(cmdline, line);
            line = std::regex_replace(line, std::regex(words[1].str() + R"([^ ]*)"), words[2].str());
            write("proc/cmdline", line + "\n");
            // Every console the line then names, as the kernel lists it: a serial one
            // the step sent elsewhere among the scanned ports is a hazard still.
            std::string consoles;
            std::smatch named;
            write("sys/class/tty/ttyS0/console", "N\n");
            for (std::string rest = line; std::regex_search(rest, named, std::regex(R"(console=tty(S?)(\d+))"));
                 rest = named.suffix()) {
                const bool serial = named[1].length() != 0;
                const int number = std::stoi(named[2].str());
                const std::string name = std::string(serial ? "ttyS" : "tty") + named[2].str();
                consoles +=
                    name + "                 -WU (EC p  )    4:" + std::to_string(number + (serial ? 64 : 0)) + "\n";
                if (serial) {
                    write("sys/class/tty/" + name + "/console", "Y\n");
                }
            }
            write("proc/consoles", consoles);
        }
        const auto [still, again] = look();
        EXPECT_FALSE(still) << row.name << ": after\n" << step << "\nstill\n" << again;
    }
}

// The permission step, applied as written for a caller who may not open the
// ports: "sudo adduser ada dialout" edits the made /etc/group, "log in
// again" is a new session with the groups the made /etc/group gives ada (as
// login(1) sets them). The check runs as ada (uid 1000) in a child, for
// access(2), and hands the step it prints back through a pipe.
TEST_F(MadeTree, ThePermissionStepAppliedAsWrittenLetsYouOpenThePorts)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "making device nodes and becoming another user need root";
    }
    std::filesystem::permissions(top_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    uart(1, "4", "32000000", "serial8250");
    ASSERT_EQ(mknod(at("dev/ttyS1").c_str(), S_IFCHR | 0660, makedev(4, 65)), 0);
    ASSERT_EQ(chown(at("dev/ttyS1").c_str(), 0, 20), 0);
    ASSERT_EQ(chmod(at("dev/ttyS1").c_str(), 0660), 0); // whatever the umask
    // The permission step as ada sees it with these session groups; "" where there is none.
    const auto step_as_ada = [&](const std::vector<gid_t>& groups) {
        std::array<int, 2> pipe_ends{};
        EXPECT_EQ(pipe(pipe_ends.data()), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_ends[0]);
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(1000) != 0 || setuid(1000) != 0) {
                _exit(3);
            }
            Caller ada = ada_;
            ada.group_count = 0;
            for (const gid_t group : groups) {
                ada.groups.at(ada.group_count++) = group;
            }
            Surroundings surroundings;
            const Devices devices = gather_all(roots_, ada, surroundings);
            const Judgement judgement = judge(devices, surroundings);
            const Report report{ada, devices, surroundings, judgement};
            const std::string step = judgement.advice.has(Step::permission)
                                         ? std::string(step_sentence(Step::permission, report).view())
                                         : std::string();
            _exit(::write(pipe_ends[1], step.data(), step.size()) == static_cast<ssize_t>(step.size()) ? 0 : 4);
        }
        close(pipe_ends[1]);
        std::string step;
        std::array<char, 512> buffer{};
        for (ssize_t got = 0; (got = read(pipe_ends[0], buffer.data(), buffer.size())) > 0;) {
            step.append(buffer.data(), static_cast<std::size_t>(got));
        }
        close(pipe_ends[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "3: could not become ada";
        return step;
    };
    for (const char* group : {"dialout:x:20:bob\n", "dialout:x:20:ada,bob\n"}) {
        write("etc/group", std::string("root:x:0:\n") + group + "ada:x:1000:\n");
        const std::string step = step_as_ada({1000});
        ASSERT_NE(step, "") << group;
        std::smatch words;
        if (std::regex_search(step, words, std::regex(R"(sudo adduser (\S+) (\S+?),)"))) {
            // adduser USER GROUP: USER joins the members of the line named GROUP.
            std::ifstream in(at("etc/group"));
            std::string edited;
            for (std::string line; std::getline(in, line);) {
                const bool named = line.starts_with(words[2].str() + ":");
                edited += line + (named ? (line.ends_with(":") ? "" : ",") + words[1].str() : "") + "\n";
            }
            write("etc/group", edited);
        }
        ASSERT_NE(step.find("log in again"), std::string::npos) << step;
        std::vector<gid_t> session{1000};
        if (group_lists(roots_, 20, "ada")) {
            session.push_back(20);
        }
        EXPECT_EQ(step_as_ada(session), "") << group << ": after\n" << step;
    }
}

// getgroups with room for every group the kernel allows: a user in more
// than 64 groups is still known to be in dialout. Setting the groups needs
// root; it is done in a child, which reports in its exit status.
TEST(CurrentCaller, ReadsEveryGroupOfTheSession)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "setgroups needs root (CI runs as root)";
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::array<gid_t, 200> groups{};
        gid_t next = 5000;
        for (gid_t& group : groups) {
            group = next++;
        }
        if (setgroups(groups.size(), groups.data()) != 0) {
            _exit(3);
        }
        const Caller caller = current_caller(Roots{});
        const bool ok =
            caller.groups_known && caller.group_count == 201 && caller.has_group(5199) && caller.has_group(getgid());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setgroups failed; 1: a group was missed";
}

// Every other tty with a device behind it, with what sysfs and /dev/serial
// say of it; scanned ports, ttyS without a UART and virtual ttys are not.
TEST_F(MadeTree, ListsEveryOtherSerialDevice)
{
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    const std::string null_number =
        std::to_string(major(null_device.st_rdev)) + ":" + std::to_string(minor(null_device.st_rdev));
    // ttyUSB0: a usb-serial port below its interface, below the USB device.
    const std::string usb = "sys/devices/pci0/usb1/1-1";
    write(usb + "/idVendor", "0403\n");
    write(usb + "/idProduct", "6001\n");
    write(usb + "/manufacturer", "FTDI\n");
    write(usb + "/product", "FT232R USB UART\x1b[2J\n");
    write(usb + "/serial", "A10K3\n");
    std::filesystem::create_directories(top_ / usb / "1-1:1.0/ttyUSB0");
    write("sys/drivers/ftdi_sio/.keep", "");
    link(usb + "/1-1:1.0/ttyUSB0/driver", "../../../../../../drivers/ftdi_sio");
    link("sys/class/tty/ttyUSB0/device", "../../../devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0");
    write("sys/class/tty/ttyUSB0/dev", null_number + "\n");
    link("dev/ttyUSB0", "/dev/null");
    link("sys/dev/char/" + null_number, "../../devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
    link("dev/serial/by-id/usb-FTDI_FT232R_A10K3-if00-port0", "../../ttyUSB0");
    link("dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "../../ttyUSB0");
    link("dev/serial/by-id/something-else", "/dev/zero");
    // A board UART, ttyS12 with a UART, ttyS13 without, a scanned port, a VT.
    uart(3, "4", "1843200", "serial8250");
    uart(12, "4", "1843200", "serial8250");
    uart(13, "0", "1843200", "serial8250");
    write("sys/class/tty/ttyS12/dev", "4:76\n");
    write("sys/class/tty/ttyS13/dev", "4:77\n");
    std::filesystem::create_directories(top_ / "sys/devices/amba/ttyAMA0");
    write("sys/drivers/uart-pl011/.keep", "");
    link("sys/devices/amba/ttyAMA0/driver", "../../../drivers/uart-pl011");
    link("sys/class/tty/ttyAMA0/device", "../../../devices/amba/ttyAMA0");
    write("sys/class/tty/ttyAMA0/dev", "204:64\n");
    write("sys/class/tty/tty1/dev", "4:1\n");

    Devices devices;
    gather_others(roots_, ada_, false, devices);
    ASSERT_EQ(devices.others().size(), 3U);
    EXPECT_EQ(devices.others()[0].name.view(), "ttyAMA0"); // in the order of their names
    EXPECT_EQ(devices.others()[0].driver.view(), "uart-pl011");
    EXPECT_FALSE(devices.others()[0].usb.present);
    EXPECT_EQ(devices.others()[1].name.view(), "ttyS12");
    const PortFacts& adapter = devices.others()[2];
    EXPECT_EQ(adapter.name.view(), "ttyUSB0");
    EXPECT_EQ(adapter.index, -1);
    EXPECT_EQ(adapter.driver.view(), "ftdi_sio");
    ASSERT_TRUE(adapter.usb.present);
    EXPECT_EQ(adapter.usb.vendor.view(), "0403");
    EXPECT_EQ(adapter.usb.product.view(), "6001");
    EXPECT_EQ(adapter.usb.manufacturer.view(), "FTDI");
    EXPECT_EQ(adapter.usb.product_name.view(), "FT232R USB UART\x1b[2J"); // as it is; escaped when printed
    EXPECT_EQ(adapter.usb.serial.view(), "A10K3");
    EXPECT_TRUE(adapter.node_exists);
    EXPECT_TRUE(adapter.node_is_link);
    ASSERT_EQ(adapter.by_id.size(), 1U);
    EXPECT_EQ(adapter.by_id[0].view(), "/dev/serial/by-id/usb-FTDI_FT232R_A10K3-if00-port0");
    ASSERT_EQ(adapter.by_path.size(), 1U);
    EXPECT_EQ(adapter.by_path[0].view(), "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
}

TEST_F(MadeTree, SeesTheProgramsThatTakePortsAndWhatTheMachineIs)
{
    write("proc/700/comm", "ModemManager\n");
    write("proc/701/comm", "gpsd\n");
    write("proc/702/comm", "ModemManagerX\n");
    write("proc/1/cgroup", "0::/\n");
    write("proc/sys/kernel/osrelease", "6.1.0-30-amd64\n");
    std::array<PortFacts, PORT_COUNT> ports{};
    Surroundings seen;
    look_at_processes(roots_, ports, seen);
    look_at_machine(roots_, seen);
    EXPECT_EQ(seen.running[static_cast<std::size_t>(Program::modem_manager)], 700);
    EXPECT_EQ(seen.running[static_cast<std::size_t>(Program::gpsd)], 701);
    EXPECT_EQ(seen.running[static_cast<std::size_t>(Program::brltty)], 0);
    EXPECT_FALSE(seen.brltty_installed);
    EXPECT_TRUE(seen.container.empty());
    EXPECT_FALSE(seen.wsl);

    struct Row {
        const char* name;
        const char* file;
        const char* text;
        const char* container;
    };
    const Row rows[] = {
        {"docker", ".dockerenv", "", "/.dockerenv"},
        {"podman", "run/.containerenv", "", "/run/.containerenv"},
        {"nspawn", "run/systemd/container", "systemd-nspawn\n", "systemd-nspawn"},
        {"lxc", "proc/1/cgroup", "0::/lxc.payload.c1\n", "lxc in /proc/1/cgroup"},
    };
    for (const Row& row : rows) {
        write(row.file, row.text);
        Surroundings machine;
        look_at_machine(roots_, machine);
        EXPECT_EQ(machine.container.view(), row.container) << row.name;
        std::filesystem::remove(top_ / row.file);
    }
    write("proc/1/cgroup", "0::/\n");
    write("proc/sys/kernel/osrelease", "5.15.153.1-microsoft-standard-WSL2\n");
    write("usr/lib/udev/rules.d/85-brltty.rules", "");
    Surroundings wsl;
    look_at_machine(roots_, wsl);
    EXPECT_TRUE(wsl.wsl);
    EXPECT_TRUE(wsl.brltty_installed);
}

// A port's other names under /dev/serial: two kept, the rest counted.
TEST_F(MadeTree, CountsTheNamesThatFindNoRoom)
{
    link("dev/ttyS1", "/dev/null");
    for (const char* name : {"usb-a", "usb-b", "usb-c"}) {
        link(std::string("dev/serial/by-id/") + name, "/dev/null");
    }
    link("dev/serial/by-id/usb-other", "/dev/zero");
    const PortFacts port = facts(1);
    EXPECT_EQ(port.by_id.size(), 2U);
    EXPECT_EQ(port.by_id.more(), 1U);
    EXPECT_EQ(port.by_path.size() + port.by_path.more(), 0U);
}

// The nine ports, then the other devices by name, in one array; those past
// its room are counted, and no view reaches past what is there.
TEST(Devices, KeepsTheOthersInOrderAndCountsThoseWithoutRoom)
{
    Devices devices;
    devices.port(8).name.assign("ttyS8");
    for (int number = 39; number >= 0; --number) {
        PortFacts other;
        other.name.assign("ttyUSB" + std::string(number < 10 ? "0" : "") + std::to_string(number));
        devices.add_other(other);
    }
    ASSERT_EQ(devices.others().size(), MAX_OTHER_DEVICES);
    EXPECT_EQ(devices.more_others(), 40 - MAX_OTHER_DEVICES);
    EXPECT_EQ(devices.others().front().name.view(), "ttyUSB08"); // the first 32 added, 39 down to 8
    EXPECT_EQ(devices.others().back().name.view(), "ttyUSB39");
    EXPECT_EQ(devices.all().size(), PORT_COUNT + MAX_OTHER_DEVICES);
    EXPECT_EQ(devices.all()[PORT_COUNT - 1].name.view(), "ttyS8");
    EXPECT_EQ(&devices.all()[PORT_COUNT], &devices.others().front());
}

} // namespace
