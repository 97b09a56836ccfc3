// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check's judgement: the speed the 8250 driver really sets,
// the driver rules, and the verdict and reasons for each kind of port.
#include "check_port.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

// speed_for_line: refused below about 1 % under uartclk / 16, then
// uartclk / 16 / round(uartclk / 32000000); an answer for every clock.
TEST(SpeedFor2000000, FollowsTheDriversDivisorForEveryClock)
{
    struct Row {
        std::uint32_t uartclk;
        // Zero stands for a refusal, not a slow speed; no clock and a clock under 16 Hz both end
        // there too, since 15 / 16 is 0 in whole numbers.
        std::uint32_t speed;
    };
    // Divisions drop the remainder, but the divisor is rounded to nearest: 48000000 / 32000000 is
    // 1.5, which becomes 2, so 3000000 / 2 gives 1500000. For the largest clock, 134.2 becomes 134
    // and 268435455 / 134 gives 2003249. The last two clocks exceed a signed 32-bit integer, and
    // adding half of 32000000 to the last one would wrap in 32 bits. The two rows around 1980198
    // are neighbouring base bauds, so they pin the refusal limit to a single step.
    const Row rows[] = {
        {1843200, 0},            // a PC COM port: base baud 115200
        {16 * 1980198, 0},       // just under 1 % below 2000000: refused
        {16 * 1980199, 1980199}, // just within it: divisor 1
        {32000000, 2000000},     // base baud 2000000: exact
        {64000000, 2000000},     // divisor 2, exact
        {48000000, 1500000},     // base baud 3000000: divisor 2, 25 % slow
        {100000000, 2083333},    // divisor 3, 4.2 % fast
        {0, 0},                  // no clock
        {15, 0},
        {3200000000, 2000000}, // 3.2 GHz: divisor 100
        {4294967295, 2003249}, // the largest the kernel can show: divisor 134
    };
    for (const Row& row : rows) {
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
        // clock tells which row failed.
        EXPECT_EQ(speed_for_line(row.uartclk), row.speed) << "uartclk " << row.uartclk;
    }
}

TEST(DriverRules, OnlyThe8250DriversLeaveTheDivisorToTheCore)
{
    // These names are matched whole; the next loop holds near misses that must not match.
    for (const char* driver : {"serial8250", "serial", "of_serial"}) {
        EXPECT_EQ(rule_for(driver), SpeedRule::divisor_8250) << driver;
    }
    // A longer name that starts with a listed one, a name that merely contains "serial", and the
    // empty name all fall to the driver's own rule. So an empty name alone does not mean an
    // unknown driver; in the verdict cases below that answer comes with driver_trouble set.
    for (const char* driver : {"dw-apb-uart", "exar_serial", "", "serial8250x", "port"}) {
        EXPECT_EQ(rule_for(driver), SpeedRule::own) << driver;
    }
}

struct VerdictCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing. It edits a port
    // that is good to begin with, so a row states only what differs from one that can.
    void (*change)(PortFacts&);
    Verdict verdict;
    // Must be listed in the order of the REASONS table, because the test collects them by walking
    // that table and vector equality compares positions.
    std::vector<Reason> reasons;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const VerdictCase& row, std::ostream* out) { *out << row.name; }

class Judged : public testing::TestWithParam<VerdictCase> {};

TEST_P(Judged, GivesTheVerdictAndEveryReason)
{
    // Built anew for each case, so no edit carries over to the next one. The "Good" row changes
    // nothing and proves that this starting point gives "can" with no reasons.
    PortFacts facts = good_port(2);
    GetParam().change(facts);
    const Assessment assessment = assess(facts);
    EXPECT_EQ(assessment.verdict, GetParam().verdict);
    std::vector<Reason> reasons;
    // Turns the assessment into a list, so that a reason too many fails the comparison just as a
    // missing one does, and the failure prints both lists.
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            reasons.push_back(row.reason);
        }
    }
    EXPECT_EQ(reasons, GetParam().reasons);
}

using R = Reason;
// The rows also fix how reasons combine: one reason against the port gives "cannot" whatever
// doubts stand beside it, doubts alone give "might", and none gives "can". Row names become part
// of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ports, Judged,
    testing::Values(
        VerdictCase{"Good", [](PortFacts&) {}, Verdict::can, {}},
        VerdictCase{"PcComPort", [](PortFacts& f) { f.uartclk.value = 1843200; }, Verdict::cannot, {R::too_slow}},
        VerdictCase{
            "BaseBaud3000000", [](PortFacts& f) { f.uartclk.value = 48000000; }, Verdict::cannot, {R::inexact_speed}},
        VerdictCase{"ClockOf3GHz", [](PortFacts& f) { f.uartclk.value = 3200000000; }, Verdict::can, {}},
        VerdictCase{"LargestClock", [](PortFacts& f) { f.uartclk.value = 4294967295; }, Verdict::can, {}},
        VerdictCase{"NoClock", [](PortFacts& f) { f.uartclk.value = 0; }, Verdict::cannot, {R::too_slow}},
        VerdictCase{"ClockUnreadable",
                    [](PortFacts& f) {
                        // The value is 0 as in "NoClock", but the trouble beside it changes the
                        // answer: a clock read as 0 is too slow and rules the port out, while one
                        // that could not be read only leaves doubt.
                        f.uartclk = {0, Trouble::malformed};
                    },
                    Verdict::might,
                    {R::clock_unreadable}},
        VerdictCase{"TypeUnreadable",
                    [](PortFacts& f) {
                        // The same distinction for the type: a 0 that was read means no UART and
                        // "cannot", a 0 with trouble means "might".
                        f.type = {0, Trouble::missing};
                    },
                    Verdict::might,
                    {R::type_unreadable}},
        VerdictCase{"NoUart", [](PortFacts& f) { f.type.value = 0; }, Verdict::cannot, {R::no_uart}},
        VerdictCase{"DriverLinkUnreadable",
                    [](PortFacts& f) { f.driver_trouble = Trouble::too_long; },
                    Verdict::might,
                    {R::driver_unknown}},
        VerdictCase{
            "OtherDriver", [](PortFacts& f) { f.driver.assign("dw-apb-uart"); }, Verdict::might, {R::own_divisor}},
        VerdictCase{"NoNode", [](PortFacts& f) { f.node_exists = false; }, Verdict::cannot, {R::no_node}},
        VerdictCase{"NoNodeButAHolder",
                    [](PortFacts& f) {
                        // Without a node, the holder and the console set below add no reasons of
                        // their own; no_node stands alone.
                        f.node_exists = false;
                        hold(f, 7, "minicom");
                        f.console = true;
                    },
                    Verdict::cannot,
                    {R::no_node}},
        VerdictCase{"Fifo", [](PortFacts& f) { f.mode = S_IFIFO | 0666; }, Verdict::cannot, {R::not_a_device}},
        VerdictCase{"NotATty",
                    [](PortFacts& f) {
                        // On Linux this is the number of /dev/null: a character device, so it
                        // passes the check that the FIFO fails, but with no tty name behind it.
                        f.device = makedev(1, 3);
                        f.tty = Text{};
                    },
                    Verdict::cannot,
                    {R::not_serial}},
        // socat or ser2net: the tool talks to it, and the adapter may be on the relay's other end.
        VerdictCase{"PseudoTerminal",
                    [](PortFacts& f) {
                        f.device = makedev(136, 3);
                        f.tty = Text{};
                        // Elsewhere this flag alone gives not_in_kernel and "cannot". For a
                        // pseudo-terminal that reason is left out, and only the doubt remains.
                        f.in_kernel = false;
                        f.pseudo_terminal = true;
                    },
                    Verdict::might,
                    {R::pseudo_terminal}},
        VerdictCase{"PseudoTerminalThatYouMayNotOpen",
                    [](PortFacts& f) {
                        f.device = makedev(136, 3);
                        f.tty = Text{};
                        f.in_kernel = false;
                        f.pseudo_terminal = true;
                        // The denial and the holder each turn the doubt into "cannot", yet the
                        // doubt is still reported. The denial is set before the holder here but
                        // expected after it, since the order comes from REASONS and not from the
                        // edits.
                        f.may_open = false;
                        hold(f, 9, "socat");
                    },
                    Verdict::cannot,
                    {R::pseudo_terminal, R::held_open, R::denied}},
        VerdictCase{"VirtualConsole",
                    [](PortFacts& f) {
                        // Major 4 is shared: low minors are virtual consoles and serial ports
                        // start at minor 64. The missing type and clock are not reported as
                        // unreadable here; not_serial covers them.
                        f.device = makedev(4, 2);
                        f.tty.assign("tty2");
                        f.has_device = false;
                        f.type = {0, Trouble::missing};
                        f.uartclk = {0, Trouble::missing};
                    },
                    Verdict::cannot,
                    {R::not_serial}},
        // The serial core's type and clock, but no device link to follow to a driver: a UART still.
        VerdictCase{"UartWithoutADeviceLink",
                    [](PortFacts& f) {
                        // The device link is gone as in "VirtualConsole", but the type and clock
                        // keep their good values, and that keeps this from being not_serial.
                        f.has_device = false;
                        f.driver = Text{};
                        f.driver_trouble = Trouble::missing;
                    },
                    Verdict::might,
                    {R::driver_unknown}},
        VerdictCase{"NodeOfTheConsolePort",
                    [](PortFacts& f) {
                        // The facts are for port 2, but minor 64 is ttyS0, so the node leads to
                        // another port. That alone is a doubt, as the next row shows; the console
                        // makes it "cannot".
                        f.device = makedev(4, 64);
                        f.tty.assign("ttyS0");
                        f.console = true;
                    },
                    Verdict::cannot,
                    {R::other_port, R::console}},
        VerdictCase{"NodeOfAnotherGoodPort",
                    [](PortFacts& f) {
                        // Minor 64 + 6, hence ttyS6.
                        f.device = makedev(4, 70);
                        f.tty.assign("ttyS6");
                    },
                    Verdict::might,
                    {R::other_port}},
        VerdictCase{"NodeOfAUsbSerialDevice",
                    [](PortFacts& f) {
                        f.device = makedev(188, 0);
                        f.tty.assign("ttyUSB0");
                        // A missing type alone gives type_unreadable, but here neither it nor the
                        // missing clock adds a reason: the node's own driver decides, and it is
                        // not one of the 8250 names.
                        f.type = {0, Trouble::missing};
                        f.uartclk = {0, Trouble::missing};
                        f.driver.assign("ftdi_sio");
                    },
                    Verdict::might,
                    {R::other_port, R::own_divisor}},
        VerdictCase{"HeldOpen", [](PortFacts& f) { hold(f, 7, "minicom"); }, Verdict::cannot, {R::held_open}},
        VerdictCase{"LiveLock",
                    [](PortFacts& f) {
                        f.lock_exists = true;
                        f.lock_pid = 977;
                    },
                    Verdict::cannot,
                    {R::locked}},
        VerdictCase{"LockOfAPidNotSeen",
                    [](PortFacts& f) {
                        f.lock_exists = true;
                        f.lock_pid = 1;
                        // An owner that cannot be determined counts like a live one. Only an owner
                        // known to be gone, as in the next row, frees the port.
                        f.lock_owner = PortFacts::LockOwner::unknown;
                    },
                    Verdict::cannot,
                    {R::locked}},
        VerdictCase{"StaleLock",
                    [](PortFacts& f) {
                        f.lock_exists = true;
                        f.lock_pid = 4242;
                        f.lock_owner = PortFacts::LockOwner::gone;
                    },
                    Verdict::can,
                    {}},
        VerdictCase{"LockFileAFifo",
                    [](PortFacts& f) {
                        f.lock_exists = true;
                        // A lock path that is not a regular file does not count as a lock, even
                        // though something exists there.
                        f.lock_trouble = Trouble::not_a_file;
                    },
                    Verdict::can,
                    {}},
        VerdictCase{"Denied", [](PortFacts& f) { f.may_open = false; }, Verdict::cannot, {R::denied}},
        VerdictCase{"NotInKernelAndNoNode",
                    [](PortFacts& f) {
                        // With neither node nor kernel port, the single reason no_port replaces
                        // both no_node and not_in_kernel.
                        f.node_exists = false;
                        f.in_kernel = false;
                    },
                    Verdict::cannot,
                    {R::no_port}},
        VerdictCase{
            "NodeButNotInKernel", [](PortFacts& f) { f.in_kernel = false; }, Verdict::cannot, {R::not_in_kernel}},
        VerdictCase{"DoubtAndAgainst",
                    [](PortFacts& f) {
                        f.driver.assign("dw-apb-uart");
                        f.console = true;
                    },
                    Verdict::cannot,
                    {R::own_divisor, R::console}}),
    [](const testing::TestParamInfo<VerdictCase>& row) { return row.param.name; });

// Whether a scan is safe: a machine, the ports each hazard is on, and the
// exit status. PortSet bits: 1 is /dev/ttyS0, 2 /dev/ttyS1, 16 /dev/ttyS4.
struct SafetyCase {
    const char* name;
    void (*change)(Devices&);
    // This set and the three after it hold one bit per port, 1 shifted left by the port's index,
    // so ports 0 and 1 together are 3.
    PortSet console;
    PortSet getty;
    PortSet login;
    PortSet getty_enabled;
    // 0 when a port can and no hazard is found, 3 when a hazard is found, 1 when no port can,
    // which takes precedence over a hazard.
    int status;
};

void PrintTo(const SafetyCase& row, std::ostream* out) { *out << row.name; }

class ScanSafe : public testing::TestWithParam<SafetyCase> {};

// Only records a holder. Whether it counts as a login prompt depends on the command name: agetty,
// getty and login do in the rows below, minicom does not.
void login_program(PortFacts& port, int pid, const char* command) { hold(port, pid, command); }

// This machine's kind: the console on ttyS0, a PC's slow COM ports on 0-3,
// nothing on 5-8; one good UART on ttyS4.
void console_and_one_good_port(Devices& d)
{
    for (int index = 0; index < PORT_COUNT; ++index) {
        // Must be a reference, as the edits below have to reach the machine itself.
        PortFacts& port = d.port(static_cast<std::size_t>(index));
        if (index < 4) {
            // Base baud 115200, for which speed_for_line gives 0, so these ports cannot be used.
            // Port 4 matches neither branch and stays good.
            port.uartclk.value = 1843200;
        } else if (index > 4) {
            port.node_exists = false;
        }
    }
    d.port(0).console = true;
}

TEST_P(ScanSafe, NoScanWhereAConsoleOrALoginPromptIsOnAScannedPort)
{
    Devices devices;
    // Fills every scanned port before the case's change runs; the other way round, the change
    // would be overwritten.
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = good_port(index);
    }
    GetParam().change(devices);
    // Default surroundings count as everything having been read, so only the hazards on the ports
    // decide here.
    const Judgement judgement = judge(devices, Surroundings{});
    EXPECT_EQ(judgement.safety.on(Hazard::console), GetParam().console);
    EXPECT_EQ(judgement.safety.on(Hazard::getty), GetParam().getty);
    EXPECT_EQ(judgement.safety.on(Hazard::login), GetParam().login);
    EXPECT_EQ(judgement.safety.on(Hazard::getty_enabled), GetParam().getty_enabled);
    // The sum is 0 only when all four sets are empty. This is checked apart from the status,
    // because a machine where no port can gives status 1 and yet is not safe when it has a
    // console.
    EXPECT_EQ(judgement.safety.safe(),
              GetParam().console + GetParam().getty + GetParam().login + GetParam().getty_enabled == 0);
    EXPECT_EQ(judgement.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, ScanSafe,
    testing::Values(
        SafetyCase{"NothingOnThePorts", [](Devices&) {}, 0, 0, 0, 0, 0},
        // Said "can" and exited 0 before: find-can-port-check && find-can-port-path wrote to the console.
        SafetyCase{"ConsoleOnTtyS0AndAGoodUartOnTtyS4", console_and_one_good_port, 1, 0, 0, 0, 3},
        SafetyCase{"ConsoleOnTheAdaptersOwnPortOnly", [](Devices& d) { d.port(4).console = true; }, 16, 0, 0, 0, 3},
        SafetyCase{"ConsoleAndNoPortThatCan",
                   [](Devices& d) {
                       console_and_one_good_port(d);
                       // Takes away the only good port. The console is still reported in its set,
                       // but the status drops from 3 to 1.
                       d.port(4).uartclk.value = 1843200;
                   },
                   1, 0, 0, 0, 1},
        SafetyCase{"ConsoleWithoutANode",
                   [](Devices& d) {
                       d.port(0).console = true;
                       // A console flag on a port without a node is no hazard: the set stays
                       // empty, and the other good ports give status 0.
                       d.port(0).node_exists = false;
                   },
                   0, 0, 0, 0, 0},
        SafetyCase{"ConsoleNamedByARegularFile",
                   [](Devices& d) {
                       d.port(0).console = true;
                       d.port(0).mode = S_IFREG | 0644;
                   },
                   0, 0, 0, 0, 0},
        SafetyCase{"AgettyRunsOnTtyS1", [](Devices& d) { login_program(d.port(1), 612, "agetty"); }, 0, 2, 0, 0, 3},
        SafetyCase{"SomeoneLoggedInOnTtyS1", [](Devices& d) { login_program(d.port(1), 613, "login"); }, 0, 2, 0, 0, 3},
        SafetyCase{"AnotherProgramHoldsTtyS1", [](Devices& d) { login_program(d.port(1), 614, "minicom"); }, 0, 0, 0, 0,
                   0},
        SafetyCase{"AGettyAfterAnotherHolder",
                   [](Devices& d) {
                       login_program(d.port(1), 614, "minicom");
                       // Added second, so the check has to look past the first holder to find the
                       // getty.
                       login_program(d.port(1), 615, "getty");
                   },
                   0, 2, 0, 0, 3},
        SafetyCase{"ALoginRecordOnTtyS2", [](Devices& d) { d.port(2).login_pid = 700; }, 0, 0, 4, 0, 3},
        SafetyCase{"AGettyEnabledNotYetRunning", [](Devices& d) { d.port(1).getty_enabled = true; }, 0, 0, 0, 2, 3},
        SafetyCase{"AGettyOnAPortNotScanned",
                   [](Devices& d) {
                       PortFacts other = good_port(9);
                       // Marks a port outside the scan. It gets both a running and an enabled
                       // getty, and neither may show up in a set.
                       other.index = -1;
                       login_program(other, 616, "agetty");
                       other.getty_enabled = true;
                       d.add_other(other);
                   },
                   0, 0, 0, 0, 0},
        SafetyCase{"EveryHazardAtOnce",
                   [](Devices& d) {
                       // One port may be in several sets: port 0 gives bit 1 to console, getty and
                       // getty_enabled, and port 1 adds 2 to the last, making 3.
                       d.port(0).console = true;
                       login_program(d.port(0), 412, "agetty");
                       d.port(0).getty_enabled = true;
                       d.port(1).getty_enabled = true;
                   },
                   1, 1, 0, 3, 3}),
    [](const testing::TestParamInfo<SafetyCase>& row) { return row.param.name; });

// Never safe without evidence: what could not be read, and the status. The
// machine has one good port and no hazard, so only the evidence decides.
TEST(ScanSafety, IsNeverSafeWithoutEvidence)
{
    using U = Unseen;
    struct Row {
        const char* name;
        void (*change)(Devices&, Surroundings&);
        // Must follow the numeric order of the Unseen values, in which the loop below collects
        // them.
        std::vector<Unseen> unseen;
        int status;
    };
    const Row rows[] = {
        {"everything read", [](Devices&, Surroundings&) {}, {}, 0},
        // Said "safe" and exited 0 before: /proc was not mounted.
        {"/proc not mounted",
         [](Devices&, Surroundings& s) {
             s.consoles_trouble = Trouble::missing;
             // The login records still count as read here, so only the consoles and processes are
             // expected as unseen.
             s.processes_listed = false;
         },
         {U::consoles, U::processes},
         4},
        {"/proc/consoles unreadable",
         [](Devices&, Surroundings& s) { s.consoles_trouble = Trouble::denied; },
         {U::consoles},
         4},
        // musl, containers: no login records, but the walk sees every getty.
        {"no /run/utmp, every process seen",
         [](Devices&, Surroundings& s) { s.logins_trouble = Trouble::missing; },
         {},
         0},
        {"hidepid hides root's gettys, /run/utmp read",
         [](Devices&, Surroundings& s) { s.others_hidden = true; },
         {},
         0},
        {"hidepid hides root's gettys, no /run/utmp",
         [](Devices&, Surroundings& s) {
             // Either gap alone is tolerated, as the rows above show, because the process walk and
             // the login records can stand in for each other. With both gone, both are listed and
             // the status is 4.
             s.others_hidden = true;
             s.logins_trouble = Trouble::missing;
         },
         {U::processes, U::logins},
         4},
        {"/run/utmp a FIFO, every process seen",
         [](Devices&, Surroundings& s) { s.logins_trouble = Trouble::not_a_file; },
         {},
         0},
        {"a unit folder unreadable",
         [](Devices& d, Surroundings&) { d.port(6).units_unreadable.assign("/etc/systemd/system/x"); },
         {U::units},
         4},
        {"a hazard as well: not safe wins",
         [](Devices& d, Surroundings& s) {
             // A hazard found outranks missing evidence, so the status is 3 and not 4, but the
             // unread consoles are still listed.
             d.port(1).getty_enabled = true;
             s.consoles_trouble = Trouble::missing;
         },
         {U::consoles},
         3},
    };
    for (const Row& row : rows) {
        Devices devices;
        for (int index = 0; index < PORT_COUNT; ++index) {
            devices.port(static_cast<std::size_t>(index)) = good_port(index);
        }
        Surroundings surroundings;
        row.change(devices, surroundings);
        const Judgement judgement = judge(devices, surroundings);
        std::vector<Unseen> unseen;
        for (std::size_t what = 0; what < UNSEEN_COUNT; ++what) {
            if (judgement.safety.unseen.at(what)) {
                unseen.push_back(static_cast<Unseen>(what));
            }
        }
        EXPECT_EQ(unseen, row.unseen) << row.name;
        EXPECT_EQ(judgement.status, row.status) << row.name;
        // gate_status is given only the safety part and cannot know whether any port can. It
        // equals the full status here because every machine in this table has good ports.
        EXPECT_EQ(gate_status(judgement.safety), row.status) << row.name;
        // Missing evidence makes safe() false just as a hazard does, even when all the hazard sets
        // are empty.
        EXPECT_EQ(judgement.safety.safe(), row.status == 0) << row.name;
    }
}

} // namespace
