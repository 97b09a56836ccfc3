// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port-check's report: each kind of port's whole entry, names from
// files escaped, sentences cut where they end, the summary and exit status,
// the steps, and the JSON quoting the same sentences.
#include "captured.h"
#include "check_port.h"
#include "json.h"
#include "report.h"
#include "verdict.h"
#include "words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <sys/sysmacros.h>

#include <sys/stat.h>

namespace {

// Builds facts about ports and machines by hand, runs them through the code that judges and
// prints, and compares the captured text with the exact words a user would read. Single ports go
// from facts through assess to print_port, and whole machines go through judge, whose Judgement a
// Report carries with its facts to the printers. Most tables start from good_port and change only
// what a row is about, so a difference in the output comes from that change. The judgement is made
// from the facts as they stand, so facts changed later need a new call of judge before they alter
// the advice.
std::string printed(const PortFacts& facts)
{
    return captured([&](std::FILE* out) { print_port(out, facts, assess(facts)); });
}

// Printable ASCII stays one byte, while any other byte becomes a backslash, an x and two
// lower-case hex digits, so a name read from a file cannot steer the terminal. The backslash is
// itself doubled, which keeps the output unambiguous.
TEST(PrintEscaped, PassesPrintableAsciiAndEscapesEveryOtherByte)
{
    struct Row {
        // A view and not a C string, because one row holds a NUL: the length 3 given with "a\0b"
        // keeps the byte after it, where a length found by looking for the NUL would stop at 1.
        std::string_view raw;
        const char* printed;
    };
    // Escaping goes byte by byte with no knowledge of encodings: the two UTF-8 bytes c3 a9 come
    // out as two separate escapes, eight characters in all. A tab and a newline are escaped too,
    // so one name cannot spread over several lines of the report.
    const Row rows[] = {
        {"agetty", "agetty"},
        {"\x1b]0;x\x07", "\\x1b]0;x\\x07"},   // sets the terminal's title
        {"\x1b[9A\x1b[J", "\\x1b[9A\\x1b[J"}, // moves up nine lines and erases them
        {"back\\slash", "back\\\\slash"},     // so that \x1b in a name is told from ESC
        {std::string_view("a\0b", 3), "a\\x00b"},
        {"tab\there\n", "tab\\x09here\\x0a"},
        {"\x7f\x9b\xc3\xa9", "\\x7f\\x9b\\xc3\\xa9"}, // DEL, the 8-bit CSI, UTF-8
    };
    for (const Row& row : rows) {
        EXPECT_EQ(captured([&](std::FILE* out) { print_escaped(out, row.raw); }), row.printed);
    }
}

// A sentence is made in 8190 bytes, where the report has always cut a step:
// more is cut there, however it came, and nothing is written past it.
TEST(Sentence, IsCutAtItsEndHoweverItsWordsCome)
{
    // Leaves exactly two of the 8190 bytes free, so each row's next words straddle the end: of
    // "abcd" only "ab" fits, and of the formatted "12cd" only "12".
    const std::string most(8188, 'w');
    Text escape;
    // It has to be a Text, since the Sentence takes a Text through the overload that escapes,
    // while a plain literal is added as it is. Two of the four bytes fit, so the cut can fall
    // inside an escape and leave "\x" at the end.
    escape.assign("\x1b"); // ESC, shown as four bytes
    struct Row {
        const char* name;
        // A plain function pointer, which a lambda converts to only if it captures nothing. That
        // is why the escape text is handed in as an argument, even to the rows that do not use it.
        void (*more)(Sentence&, const Text&);
        std::string_view end;
    };
    // The last row fills the two free bytes with its first add and then goes on: the later format
    // and add must change nothing, and must still return the sentence so that calls can be
    // chained.
    const Row rows[] = {
        {"added", [](Sentence& s, const Text&) { s.add("abcd"); }, "wwab"},
        {"formatted", [](Sentence& s, const Text&) { s.format("%d%s", 12, "cd"); }, "ww12"},
        {"escaped", [](Sentence& s, const Text& text) { s.add(text); }, "ww\\x"},
        {"after the end", [](Sentence& s, const Text&) { s.add("ab").format("%d", 34).add("cd"); }, "wwab"},
    };
    for (const Row& row : rows) {
        Sentence sentence;
        sentence.add(most);
        row.more(sentence, escape);
        // The size shows that the limit holds to the byte. The view from 8186 is then the last
        // four bytes: two of the filler, to show that it was not overwritten, and the two that
        // still fitted.
        EXPECT_EQ(sentence.view().size(), 8190U) << row.name;
        EXPECT_EQ(sentence.view().substr(8186), row.end) << row.name;
    }
}

// The node line of good_port(2): the minor number is 64 + 2 = 66, and S_IFCHR with mode 0660 reads
// crw-rw----. Rows that change the device, mode, owner or right to open spell out their own line
// instead.
const std::string NODE = "    node: crw-rw---- 4:66 root:dialout, you may open it read-write\n";
// The UART line of the good port. The highest speed is the clock divided by 16, so 32000000 Hz
// gives 2000000 baud, just the speed the adapter needs, with divisor 1.
const std::string UART_32MHZ = "    UART: 16550A, clock 32000000 Hz (at most 2000000 baud), driver serial8250: asked "
                               "for 2000000 it runs at 2000000 (exact)\n";

// One row per kind of port: what differs from the good port, and the whole entry.
struct EntryCase {
    // Becomes the last part of the test's name through the lambda that ends the table, so it has
    // to be unique in the table and made of letters, digits and underscores, as GoogleTest
    // requires.
    const char* name;
    // Gets the good port and alters it in place. What a row leaves alone keeps its good value, so
    // a row must also reset the facts that would contradict its change.
    void (*change)(PortFacts&);
    std::string entry;
};

// GoogleTest finds this by its name and argument type when it shows a parameter. Without it the
// row would be shown as raw bytes.
void PrintTo(const EntryCase& row, std::ostream* out) { *out << row.name; }

// Holds no state of its own: it only ties the table to the test body, and each row runs as a
// separate test with a fresh object.
class Entry : public testing::TestWithParam<EntryCase> {};

// The whole entry is compared, not searched for a phrase, so a reason too many, a missing fact
// line or a changed order fails as surely as a wrong verdict.
TEST_P(Entry, TellsTheVerdictEveryReasonAndTheFacts)
{
    PortFacts facts = good_port(2);
    GetParam().change(facts);
    EXPECT_EQ(printed(facts), GetParam().entry);
}

// The speed rows follow one sum: clock / 16 / divisor, with a whole divisor. 48000000 Hz gives
// 3000000, which divided by 2000000 is 1.5; divisor 2 then yields 1500000, 25 % too slow. 31683184
// Hz gives 1980199 with divisor 1, about 1 % off and still accepted. 3200000000 Hz needs divisor
// 100 and is exact, and that clock does not fit a signed 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Ports, Entry,
    testing::Values(
        EntryCase{"Good", [](PortFacts&) {}, "/dev/ttyS2: the adapter can be found here\n" + NODE + UART_32MHZ},
        EntryCase{"PcComPort", [](PortFacts& f) { f.uartclk.value = 1843200; },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - too slow for the adapter: this UART runs at most 115200 baud, not 2000000\n" +
                      NODE +
                      "    UART: 16550A, clock 1843200 Hz (at most 115200 baud), driver serial8250: the driver keeps "
                      "the line's old speed when asked for 2000000\n"},
        EntryCase{
            "BaseBaud3000000", [](PortFacts& f) { f.uartclk.value = 48000000; },
            "/dev/ttyS2: the adapter cannot be found here\n"
            "    - the wrong speed for the adapter: asked for 2000000, this UART would run at 1500000 (-25.0 %)\n" +
                NODE +
                "    UART: 16550A, clock 48000000 Hz (at most 3000000 baud), driver serial8250: asked for "
                "2000000 it runs at 1500000 (-25.0 %)\n"},
        EntryCase{"WithinTolerance", [](PortFacts& f) { f.uartclk.value = 16 * 1980199; },
                  "/dev/ttyS2: the adapter can be found here\n" + NODE +
                      "    UART: 16550A, clock 31683184 Hz (at most 1980199 baud), driver serial8250: asked for "
                      "2000000 it runs at 1980199 (-1.0 %)\n"},
        EntryCase{"ClockOf3GHz", [](PortFacts& f) { f.uartclk.value = 3200000000; },
                  "/dev/ttyS2: the adapter can be found here\n" + NODE +
                      "    UART: 16550A, clock 3200000000 Hz (at most 200000000 baud), driver serial8250: asked for "
                      "2000000 it runs at 2000000 (exact)\n"},
        EntryCase{"ClockUnreadable",
                  [](PortFacts& f) {
                      // The trouble is what makes the clock unknown, not the zero beside it. An
                      // unknown clock is a doubt and no proof against the port, so the verdict is
                      // "may", and the UART line leaves out the speeds it cannot work out.
                      f.uartclk = {0, Trouble::malformed};
                  },
                  "/dev/ttyS2: the adapter may be found here\n"
                  "    - clock unreadable: the speed it would run at is not known (uartclk malformed)\n" +
                      NODE + "    UART: 16550A, uartclk unreadable (malformed), driver serial8250\n"},
        EntryCase{"TypeMissing",
                  [](PortFacts& f) {
                      // Compare the NoUart row, where type 0 was read without trouble and rules
                      // the port out. Here the type could not be read, so the port stays possible,
                      // and the UART line still gives the clock and the speed worked out from it.
                      f.type = {0, Trouble::missing};
                  },
                  "/dev/ttyS2: the adapter may be found here\n"
                  "    - UART type unreadable: whether a UART is behind the node is not known (missing)\n" +
                      NODE +
                      "    UART: UART type unreadable (missing), clock 32000000 Hz (at most 2000000 baud), driver "
                      "serial8250: asked for 2000000 it runs at 2000000 (exact)\n"},
        EntryCase{"NoUart", [](PortFacts& f) { f.type.value = 0; },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - no UART behind the node: it opens, but every call on it then fails with EIO\n" +
                      NODE},
        EntryCase{"NoNodePastTheDriversPorts",
                  [](PortFacts& f) {
                      // Both facts have to go for "no such port": neither a node in /dev nor a
                      // port in the kernel. With nothing to describe, the entry ends after its
                      // reason, although the other facts still hold the good port's values.
                      f.node_exists = false;
                      f.in_kernel = false;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - no such port: neither /dev/ttyS2 nor the kernel's ttyS2 exists\n"},
        EntryCase{
            "RegularFile", [](PortFacts& f) { f.mode = S_IFREG | 0644; },
            "/dev/ttyS2: the adapter cannot be found here\n    - not a serial port: /dev/ttyS2 is a regular file\n"
            "    node: -rw-r--r-- root:dialout, you may open it read-write\n"},
        EntryCase{"OtherDevice",
                  [](PortFacts& f) {
                      // A character device whose numbers belong to no tty: an empty tty is how the
                      // facts say so. The type and clock left over from the good port are not
                      // printed, because they would not describe what this node opens.
                      f.device = makedev(1, 3);
                      f.tty = Text{};
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - not a serial port: /dev/ttyS2 is character device 1:3\n"
                  "    node: crw-rw---- 1:3 root:dialout, you may open it read-write\n"},
        EntryCase{"LinkToTheConsolesNode",
                  [](PortFacts& f) {
                      // The node is named ttyS2 but its numbers lead to ttyS0, so the tty differs
                      // from the name and that gives the first reason. The console fact belongs to
                      // the device that is opened, and so it counts against this entry too.
                      f.node_is_link = true;
                      f.device = makedev(4, 64);
                      f.tty.assign("ttyS0");
                      f.console = true;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - another device's node: /dev/ttyS2 opens ttyS0 (4:64), and find-can-port would scan that here\n"
                  "    - the system console: the kernel writes its messages here, and find-can-port would write its "
                  "queries to it\n"
                  "    node: crw-rw---- 4:64 root:dialout (through a symbolic link), you may open it read-write\n" +
                      UART_32MHZ},
        EntryCase{"ConsoleHeldAndLocked",
                  [](PortFacts& f) {
                      // Three independent reasons against one port: each is told, in a fixed
                      // order, and none hides the next. The lock's owner is left at its default,
                      // which counts as a lock in force.
                      f.console = true;
                      hold(f, 412, "agetty");
                      f.lock_exists = true;
                      f.lock_pid = 977;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - the system console: the kernel writes its messages here, and find-can-port would write its "
                  "queries to it\n"
                  "    - in use by another program: agetty (pid 412)\n"
                  "    - locked by another program: pid 977 (lock file LCK..ttyS2)\n" +
                      NODE + UART_32MHZ},
        EntryCase{"HeldByHostileNames",
                  [](PortFacts& f) {
                      // Names of programs come from other users' processes and may hold control
                      // bytes, so the report has to show them escaped, both among the holders and
                      // in the owner's name below.
                      hold(f, 50, "\x1b]0;x\x07");
                      hold(f, 51, "\x1b[9A\x1b[J");
                      hold(f, 52, "a");
                      hold(f, 53, "b");
                      // Adds pids 54, 55 and 56 to the four above. The reason names four holders
                      // and only counts the rest, so seven give "and 3 more".
                      for (int pid = 54; pid < 57; ++pid) {
                          hold(f, pid, "more");
                      }
                      f.owner.assign("\x1b[2J");
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - in use by another program: \\x1b]0;x\\x07 (pid 50), \\x1b[9A\\x1b[J (pid 51), a (pid 52), b "
                  "(pid 53) "
                  "and 3 more\n"
                  "    node: crw-rw---- 4:66 \\x1b[2J:dialout, you may open it read-write\n" +
                      UART_32MHZ},
        EntryCase{"LockOfAPidNotSeen",
                  [](PortFacts& f) {
                      f.lock_exists = true;
                      f.lock_pid = 1;
                      // An owner that cannot be seen still counts as a lock in force, so the
                      // verdict is "cannot" and the reason says what is uncertain. Only an owner
                      // known to be gone lifts the lock.
                      f.lock_owner = PortFacts::LockOwner::unknown;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - locked by another program: pid 1 (lock file LCK..ttyS2); whether it still runs cannot be "
                  "seen: /proc hides other users' processes\n" +
                      NODE + UART_32MHZ},
        EntryCase{"StaleLock",
                  [](PortFacts& f) {
                      f.lock_exists = true;
                      f.lock_pid = 977;
                      // A stale lock rules nothing out: the verdict stays "can", and the lock
                      // moves from the reasons to a remark after the facts.
                      f.lock_owner = PortFacts::LockOwner::gone;
                  },
                  "/dev/ttyS2: the adapter can be found here\n" + NODE + UART_32MHZ +
                      "    a stale lock file LCK..ttyS2 names pid 977, which is gone\n"},
        EntryCase{"LockFileAFifo",
                  [](PortFacts& f) {
                      f.lock_exists = true;
                      // What stands at the lock's path is not a regular file, so no pid was taken
                      // from it. Without a pid the lock is told as a remark and is no reason
                      // against the port.
                      f.lock_trouble = Trouble::not_a_file;
                  },
                  "/dev/ttyS2: the adapter can be found here\n" + NODE + UART_32MHZ +
                      "    lock file LCK..ttyS2: not a regular file, not read, so no pid in it\n"},
        EntryCase{"NotInGroup",
                  [](PortFacts& f) {
                      f.may_open = false;
                      f.in_group = false;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n    - not permitted: you are not in group dialout\n"
                  "    node: crw-rw---- 4:66 root:dialout, you may not open it read-write\n" +
                      UART_32MHZ},
        EntryCase{"GroupNotYetInSession",
                  [](PortFacts& f) {
                      f.may_open = false;
                      f.in_group = false;
                      // Tells an account that lacks the group from one that has it in the group
                      // file while the running session does not. The first must join the group,
                      // the second only has to log in again, hence two wordings for the same
                      // refusal.
                      f.group_lists_you = true;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - not permitted: you are in group dialout, but not yet in this session: log in again\n"
                  "    node: crw-rw---- 4:66 root:dialout, you may not open it read-write\n" +
                      UART_32MHZ},
        EntryCase{"GroupsUnreadable",
                  [](PortFacts& f) {
                      f.may_open = false;
                      f.in_group = false;
                      // With the session's groups unread, in_group being false proves nothing, so
                      // the reason must not claim that the caller is outside dialout. It says only
                      // what is known.
                      f.groups_known = false;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - not permitted: you may not open it read-write, and your session's groups could not be read\n"
                  "    node: crw-rw---- 4:66 root:dialout, you may not open it read-write\n" +
                      UART_32MHZ},
        EntryCase{"OwnerOnly",
                  [](PortFacts& f) {
                      // Mode 0600 gives the group no rights, so being in dialout would not help.
                      // The reason therefore quotes the mode and the owners in place of advice
                      // about the group.
                      f.mode = S_IFCHR | 0600;
                      f.may_open = false;
                      f.in_group = false;
                  },
                  "/dev/ttyS2: the adapter cannot be found here\n"
                  "    - not permitted: you may not open it read-write (crw------- root:dialout)\n"
                  "    node: crw------- 4:66 root:dialout, you may not open it read-write\n" +
                      UART_32MHZ},
        EntryCase{"OtherDriver", [](PortFacts& f) { f.driver.assign("dw-apb-uart"); },
                  "/dev/ttyS2: the adapter may be found here\n"
                  "    - a driver that sets its own speed: dw-apb-uart sets its own divisor or clock, so the speed it "
                  "would run at is not known here\n" +
                      NODE + "    UART: 16550A, clock 32000000 Hz, driver dw-apb-uart\n"},
        EntryCase{"DriverLinkTooLong", [](PortFacts& f) { f.driver_trouble = Trouble::too_long; },
                  "/dev/ttyS2: the adapter may be found here\n"
                  "    - driver unknown: the speed it would run at is not known (its link too long)\n" +
                      NODE + "    UART: 16550A, clock 32000000 Hz, driver unknown (too long)\n"},
        // A name longer than the check keeps is told as cut, never as the whole name.
        EntryCase{"OwnerNameCut", [](PortFacts& f) { f.owner.assign(std::string(300, 'o')); },
                  "/dev/ttyS2: the adapter can be found here\n    node: crw-rw---- 4:66 " + std::string(256, 'o') +
                      "...:dialout, you may open it read-write\n" + UART_32MHZ}),
    [](const testing::TestParamInfo<EntryCase>& row) { return row.param.name; });

// Returns the notes and then the summary sentence, which has no newline of its own, and hands back
// the exit status through the last argument. The hidden-process settings reach only the notes: the
// scan's safety is judged with default surroundings, and the verdicts come from the ports alone.
std::string summary(const std::array<PortFacts, PORT_COUNT>& ports, int hidden, bool hidepid, int& status)
{
    std::array<Assessment, PORT_COUNT> assessments{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // assess looks at one port without its neighbours. The results keep the ports' order,
        // which the summary relies on when it lists those that can.
        assessments.at(i) = assess(ports.at(i));
    }
    Surroundings surroundings;
    surroundings.hidden_processes = hidden;
    surroundings.hidepid = hidepid;
    surroundings.others_hidden = hidepid;
    Devices devices;
    std::copy(ports.begin(), ports.end(), devices.ports().begin());
    status = exit_status(assessments, scan_safety(devices, Surroundings{}));
    return captured([&](std::FILE* out) { print_notes(out, surroundings); }) +
           std::string(summary_sentence(assessments).view());
}

// Nine ports as a PC's kernel may offer them: ttyS0 to ttyS3 with real but slow UARTs, 1843200 /
// 16 = 115200 baud, and ttyS4 to ttyS8 with a node and no UART behind it.
std::array<PortFacts, PORT_COUNT> pc_com_ports()
{
    std::array<PortFacts, PORT_COUNT> ports{};
    for (int index = 0; index < PORT_COUNT; ++index) {
        PortFacts& port = ports.at(static_cast<std::size_t>(index));
        port = good_port(index);
        port.uartclk.value = index < 4 ? 1843200 : 0;
        port.type.value = index < 4 ? 4 : 0;
    }
    return ports;
}

// Four ports are too slow and five have no UART, so the second reason wins the count. The status
// starts at -1, which is neither expected result, so a status that was never set cannot pass.
TEST(Summary, NamesTheCommonestReasonAndExitsOneWhenNoPortCan)
{
    int status = -1;
    EXPECT_EQ(summary(pc_com_ports(), 0, false, status),
              "the adapter cannot be found on any port; the commonest reason: no UART behind the node (5 of 9 "
              "ports)");
    EXPECT_EQ(status, 1);
}

// ttyS5 gets 64000000 / 16 = 4000000 baud, which divisor 2 brings to exactly 2000000. ttyS7 has a
// driver that sets its own speed, so it is only a "may": the summary lists it with "(perhaps)".
// The count of hidden processes adds a note and does not change the exit status.
TEST(Summary, NamesEveryPortThatCanAndExitsZero)
{
    auto ports = pc_com_ports();
    ports[5].type.value = 4;
    ports[5].uartclk.value = 64000000;
    ports[7].type.value = 4;
    ports[7].driver.assign("exar_serial");
    int status = -1;
    EXPECT_EQ(summary(ports, 3, false, status),
              "note: the open files of 3 processes of other users could not be read; run as root to see every "
              "program that holds a port open\n"
              "the adapter can be found on /dev/ttyS5, /dev/ttyS7 (perhaps)");
    EXPECT_EQ(status, 0);
}

// Only the first line is compared, which is the note. With hidepid set, it replaces the note that
// counts processes: the 5 passed in does not appear, because a count would suggest that the
// remaining processes were visible.
TEST(Summary, SaysThatHidepidHidesOtherUsersProcesses)
{
    int status = -1;
    const std::string text = summary(pc_com_ports(), 5, true, status);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "note: /proc is mounted with hidepid, so other users' processes are not seen: a program of theirs that "
              "holds a port open is not named; run as root to see them");
}

// An adapter outside the scanned range, made from the good port by replacing what differs. Index
// -1 marks it as none of the nine, so it belongs in add_other and not in a numbered slot. The tty
// must be set again after the name, or it would still say ttyS0 and look like another device's
// node.
PortFacts usb_adapter()
{
    PortFacts facts = good_port(0);
    facts.index = -1;
    facts.name.assign("ttyUSB0");
    facts.tty = facts.name;
    facts.device = makedev(188, 0);
    facts.type = {0, Trouble::missing};
    facts.uartclk = {0, Trouble::missing};
    facts.driver.assign("ftdi_sio");
    facts.usb.present = true;
    facts.usb.vendor.assign("0403");
    facts.usb.product.assign("6001");
    facts.usb.manufacturer.assign("FTDI");
    facts.usb.product_name.assign("FT232R USB UART");
    // A USB serial number is chosen by the device, so it is as foreign as a program's name. The
    // ESC at its end checks that these strings are escaped as well.
    facts.usb.serial.assign("A10K3\x1b");
    Text name;
    name.assign("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3-if00-port0");
    facts.by_id.add(name);
    return facts;
}

TEST(OtherDevice, SaysItIsNeverScannedWithItsDriverAndUsbIds)
{
    EXPECT_EQ(captured([](std::FILE* out) { print_other(out, usb_adapter()); }),
              "/dev/ttyUSB0: not scanned: find-can-port scans only /dev/ttyS0 to /dev/ttyS8, so an adapter here is "
              "never found\n"
              "    driver ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial A10K3\\x1b, device 188:0\n"
              "    node: crw-rw---- 188:0 root:dialout, you may open it read-write\n"
              "    also /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3-if00-port0\n");
}

// A machine, and the steps the check gives for it, most important first.
struct AdviceCase {
    const char* name;
    // Takes the whole machine, since some steps rest on programs that run or on a container and
    // not on any port. The function starts from nine good ports and default surroundings, for
    // which no step is due.
    void (*change)(Devices&, Surroundings&);
    std::vector<std::string_view> steps;
};

void PrintTo(const AdviceCase& row, std::ostream* out) { *out << row.name; }

class Steps : public testing::TestWithParam<AdviceCase> {};

// judge marks the steps that apply as flags, one for each Step, and the loop turns the marked ones
// into their codes. The order of importance is thus the order of the Step values themselves, and
// moving one there changes what this test sees.
TEST_P(Steps, ComeInTheOrderThatMatters)
{
    Devices devices;
    Surroundings surroundings;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = good_port(index);
    }
    GetParam().change(devices, surroundings);
    const Judgement judgement = judge(devices, surroundings);
    std::vector<std::string_view> steps;
    for (std::size_t step = 0; step < STEP_COUNT; ++step) {
        if (judgement.advice.steps.at(step)) {
            steps.push_back(STEP_CODES.at(step));
        }
    }
    EXPECT_EQ(steps, GetParam().steps);
}

using Sv = std::vector<std::string_view>;
// Each row lists all the steps due, so a step that slips in where it does not belong fails the
// row. The first row pins the empty case: a good machine gets no advice.
INSTANTIATE_TEST_SUITE_P(Machines, Steps,
                         testing::Values(AdviceCase{"NothingToDo", [](Devices&, Surroundings&) {}, Sv{}},
                                         AdviceCase{"ConsoleWithItsGettyAndSlowClocks",
                                                    [](Devices& d, Surroundings&) {
                                                        for (PortFacts& port : d.ports()) {
                                                            port.uartclk.value = 1843200;
                                                        }
                                                        d.port(0).console = true;
                                                        // No enabled unit is set here: a holder named agetty
                                                        // is enough for the getty step. The row after this
                                                        // one shows the reverse, a unit that is enabled
                                                        // while nothing runs yet.
                                                        hold(d.port(0), 412, "agetty");
                                                    },
                                                    Sv{"console", "getty", "clock"}},
                                         AdviceCase{"AnEnabledGettyNotYetRunning",
                                                    [](Devices& d, Surroundings&) { d.port(1).getty_enabled = true; },
                                                    Sv{"getty"}},
                                         AdviceCase{"NotInDialout",
                                                    [](Devices& d, Surroundings&) {
                                                        for (PortFacts& port : d.ports()) {
                                                            port.may_open = false;
                                                            port.in_group = false;
                                                        }
                                                    },
                                                    Sv{"permission"}},
                                         AdviceCase{"AUsbAdapterAndTheProgramsThatTakeIt",
                                                    [](Devices& d, Surroundings& s) {
                                                        d.add_other(usb_adapter());
                                                        s.running[static_cast<std::size_t>(Program::modem_manager)] =
                                                            700;
                                                        // brltty needs no running process to get its step,
                                                        // as being installed suffices. ModemManager and gpsd
                                                        // are told by the pid recorded in running instead.
                                                        s.brltty_installed = true;
                                                        s.running[static_cast<std::size_t>(Program::gpsd)] = 701;
                                                    },
                                                    Sv{"unscanned", "modem_manager", "brltty", "gpsd"}},
                                         AdviceCase{"NoNodeForAnyPort",
                                                    [](Devices& d, Surroundings&) {
                                                        for (PortFacts& port : d.ports()) {
                                                            // The kernel still has the ports and only the nodes
                                                            // are gone, yet the step is the one for having no
                                                            // ports. It stands alone, so the facts left in the
                                                            // ports give no further advice.
                                                            port.node_exists = false;
                                                        }
                                                    },
                                                    Sv{"no_ports"}},
                                         AdviceCase{"ContainerAndWsl",
                                                    [](Devices&, Surroundings& s) {
                                                        s.container.assign("/.dockerenv");
                                                        s.wsl = true;
                                                    },
                                                    Sv{"container", "wsl"}}),
                         [](const testing::TestParamInfo<AdviceCase>& row) { return row.param.name; });

// Checks the words of the steps with the real names filled in, for three callers of the same
// machine: one with a name, one without, and one whose session lags behind the group file. Line
// breaks and indents are part of what is compared.
TEST(Steps, SayWhatToRun)
{
    Devices devices;
    Surroundings surroundings;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = good_port(index);
        devices.port(static_cast<std::size_t>(index)).may_open = false;
        devices.port(static_cast<std::size_t>(index)).in_group = false;
    }
    devices.port(0).console = true;
    devices.add_other(usb_adapter());
    Caller ada;
    ada.name.assign("ada");
    // Three things are wrong at once, so three steps are numbered: the console on ttyS0, the
    // closed ports, and the USB adapter that is not scanned.
    const Judgement judgement = judge(devices, surroundings);
    const Report report{ada, devices, surroundings, judgement};
    EXPECT_EQ(captured([&](std::FILE* out) { print_advice(out, report); }),
              "next steps, most important first:\n"
              "  1. "
              "find-can-port would write its queries to the system console on /dev/ttyS0:\n"
              "     put the adapter on another port, or move the console to a port outside /dev/ttyS0 to\n"
              "     /dev/ttyS8 (or to tty0): on the kernel's command line (GRUB_CMDLINE_LINUX in\n"
              "     /etc/default/grub), replace console=ttyS0 (with its speed) by console=tty0,\n"
              "     then sudo update-grub, and reboot"
              "\n"
              "  2. join the group that may open the ports: sudo adduser ada dialout, then log in again\n"
              "  3. the adapter may be on /dev/ttyUSB0 (USB 0403:6001), which find-can-port never scans: it scans\n"
              "     no port outside /dev/ttyS0 to /dev/ttyS8, so put the adapter on one of those\n");
    for (PortFacts& port : devices.ports()) {
        port.group_lists_you = true; // /etc/group lists ada, this session has not the group yet
    }
    const Caller unnamed; // passwd has no name for the caller's uid
    // Without a name the command uses "$USER", quoted for the shell to fill in. The ports already
    // list the caller in the group here, yet the old judgement still says to join: which wording
    // applies is settled in judge, not when the text is printed.
    EXPECT_NE(captured([&](std::FILE* out) {
                  print_advice(out, Report{unnamed, devices, surroundings, judgement});
              })
                  .find("  2. join the group that may open the ports: sudo adduser \"$USER\" dialout, then log in "
                        "again\n"),
              std::string::npos);
    // The changed ports take effect only through this second call. The step keeps its place and
    // number, and only its advice changes from joining the group to logging in again.
    const Judgement again = judge(devices, surroundings);
    const Report later{ada, devices, surroundings, again};
    EXPECT_NE(captured([&](std::FILE* out) { print_advice(out, later); })
                  .find("  2. log in again: you are in group dialout, which may open the ports, but this session is "
                        "not yet\n"),
              std::string::npos);
}

// Machines that give every step between them, with long names where a name
// is printed.
struct Machine {
    // Printed as the trace of a failed check and not used as a test name, so it may hold spaces.
    const char* name;
    // Called with ports that have an index and a name and nothing else, so a function that does
    // nothing describes a machine without serial ports.
    void (*make)(Devices&, Surroundings&);
};

// One machine cannot give every step, because the advice for having no ports excludes the advice
// about them. The first therefore has everything wrong with its ports and surroundings, the second
// has no ports, and the third combines a container with having none.
const Machine MACHINES[] = {
    {"every other step",
     [](Devices& d, Surroundings& s) {
         for (int index = 0; index < PORT_COUNT; ++index) {
             // Fills the slot with a good port first and then binds the reference to that slot, so
             // the lines below change the machine's own port and not a copy.
             PortFacts& port = d.port(static_cast<std::size_t>(index)) = good_port(index);
             port.uartclk.value = 1843200;
             port.may_open = false;
             port.in_group = false;
             port.group.assign("a-rather-long-group-name-for-serial-lines");
         }
         d.port(0).console = true;
         hold(d.port(1), 412, "agetty");
         d.port(3).getty_enabled = true;
         // Six adapters and the long group name stretch the lines in which names are listed, which
         // is where a line could outgrow the limit.
         for (int n = 0; n < 6; ++n) {
             PortFacts usb = usb_adapter();
             usb.name.assign("ttyUSB" + std::to_string(n));
             d.add_other(usb);
         }
         s.running[static_cast<std::size_t>(Program::modem_manager)] = 4194304;
         s.running[static_cast<std::size_t>(Program::brltty)] = 4194303;
         s.running[static_cast<std::size_t>(Program::gpsd)] = 4194302;
         s.container.assign("docker in /proc/1/cgroup");
         s.wsl = true;
     }},
    {"no ports", [](Devices&, Surroundings&) {}},
    {"a container given no ports", [](Devices&, Surroundings& s) { s.container.assign("/.dockerenv"); }},
};

// Each item of a report's next steps, its lines joined again.
std::vector<std::string> items_of(const std::string& report, std::size_t& longest)
{
    std::vector<std::string> items;
    const std::size_t start = report.find("next steps, most important first:\n");
    // A report without steps puts the position at the end, so the loop does not run and the list
    // stays empty. Otherwise reading starts just after the heading and goes on to the end of the
    // text, which means that the steps have to be the last part of the report and end in a
    // newline.
    std::size_t at = start == std::string::npos ? report.size() : report.find('\n', start) + 1;
    std::size_t indent = 0;
    while (at < report.size()) {
        const std::size_t end = report.find('\n', at);
        const std::string line = report.substr(at, end - at);
        // Measured before the indent is taken off, since the full line is what has to fit. The
        // caller's value is only ever raised, so it has to start at 0.
        longest = std::max(longest, line.size());
        // "  1. " begins an item, and its other lines are indented as far.
        if (!items.empty() && line.starts_with(std::string(indent, ' '))) {
            // For "  1. " the dot is at 3, so the indent is 5. A line with five leading spaces
            // belongs to the item and is joined by one space, while "  2. " has only two and
            // begins the next. The test for an empty list comes first, because with the initial
            // indent of 0 every line would pass as a continuation.
            items.back() += " " + line.substr(indent);
        } else {
            indent = line.find(". ") + 2;
            items.push_back(line.substr(indent));
        }
        at = end + 1;
    }
    return items;
}

// Two paths to the same steps are compared: the items read back from the printed report, and the
// sentences asked for one by one. Equality means the same words, in the same order, each once and
// with nothing after them.
TEST(Steps, EachIsPrintedOnceInLinesThatFit)
{
    // Collects over all the machines which steps have been given, so it lives outside the loop. A
    // new Step that none of the machines brings about fails the last check until a machine is
    // added for it.
    std::array<bool, STEP_COUNT> given{};
    for (const Machine& machine : MACHINES) {
        SCOPED_TRACE(machine.name);
        Devices devices;
        for (int index = 0; index < PORT_COUNT; ++index) {
            devices.port(static_cast<std::size_t>(index)).index = index;
            devices.port(static_cast<std::size_t>(index)).name.assign("ttyS" + std::to_string(index));
        }
        Surroundings surroundings;
        machine.make(devices, surroundings);
        Caller caller;
        caller.name.assign("a-user-with-a-name-as-long-as-useradd-allows");
        const Judgement judgement = judge(devices, surroundings);
        const Report report{caller, devices, surroundings, judgement};
        const std::string text = captured([&](std::FILE* out) { print_report(out, report); });
        std::vector<std::string> steps;
        for (std::size_t step = 0; step < STEP_COUNT; ++step) {
            if (judgement.advice.steps.at(step)) {
                given.at(step) = true;
                // A step's own line breaks are lines of the text too: its words, one space apart.
                const std::string words(step_sentence(static_cast<Step>(step), report).view());
                // Folds a line break and the spaces after it into one space, just as items_of
                // joins lines, so the comparison does not depend on where the lines are broken.
                steps.push_back(std::regex_replace(words, std::regex("\n +"), " "));
            }
        }
        std::size_t longest = 0;
        EXPECT_EQ(items_of(text, longest), steps) << text;
        EXPECT_LE(longest, 100U) << text;
        const std::string answer = text.substr(0, text.find("next steps, most important first:\n"));
        for (const std::string& step : steps) {
            // The part before the heading may point to a step by its number but must not spell it
            // out. The first 70 characters are enough to recognise a step, and they also catch a
            // repetition that is cut short or broken differently later on.
            EXPECT_EQ(answer.find(step.substr(0, 70)), std::string::npos) << "printed twice: " << step;
        }
    }
    EXPECT_EQ(std::count(given.begin(), given.end(), true), STEP_COUNT) << "a step no machine gives";
}

// The answer a scan's caller needs first: is a scan safe here, and why not.
TEST(ScanSafety, TheFirstLineSaysWhetherAScanIsSafeAndEveryHazardFollows)
{
    Devices devices;
    Surroundings surroundings;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = good_port(index);
    }
    const Caller ada;
    const Judgement safe = judge(devices, surroundings);
    EXPECT_EQ(captured([&](std::FILE* out) {
                  print_scan_safety(out, Report{ada, devices, surroundings, safe});
              }),
              "scan: safe here: no console and no login prompt on /dev/ttyS0 to /dev/ttyS8\n");
    // The hazards are the reasons for an unsafe scan, so a safe machine has none and nothing is
    // printed, not even an empty line.
    EXPECT_EQ(captured([&](std::FILE* out) { print_hazards(out, Report{ada, devices, surroundings, safe}, ""); }), "");

    // Four ports with four different hazards: a console, a login prompt that runs, and two that
    // are only enabled. The last two differ in where their enable link lies, which decides how
    // each can be turned off.
    devices.port(0).console = true;
    hold(devices.port(1), 612, "agetty\x1b[2J");
    hold(devices.port(1), 613, "login");
    devices.port(1).session = true; // login's
    devices.port(3).getty_enabled = true;
    devices.port(3).getty_link.assign("/etc/systemd/system/getty.target.wants/serial-getty@ttyS3.service");
    devices.port(4).getty_enabled = true;
    // This link is in a generator's directory, outside /etc/systemd/system, so its step is mask,
    // while the one for ttyS3 is disable. The hazard line shows only the last part of either path.
    devices.port(4).getty_link.assign("/run/systemd/generator/getty.target.wants/serial-getty@ttyS4.service");
    const Judgement unsafe = judge(devices, surroundings);
    const Report report{ada, devices, surroundings, unsafe};
    const std::string hazards = "/dev/ttyS0 is a console of the kernel: its messages go there, and the query would "
                                "too\n"
                                "a login prompt runs on /dev/ttyS1, and the query would be its input (held by "
                                "agetty\\x1b[2J (pid 612), login (pid 613))\n"
                                "a login prompt is enabled on /dev/ttyS3 (serial-getty@ttyS3.service)\n"
                                "a login prompt is enabled on /dev/ttyS4 (serial-getty@ttyS4.service)\n";
    // The third argument is put before each line. Here it is empty, while the report puts "    - "
    // there, so the same sentences serve as plain lines and as a list.
    EXPECT_EQ(captured([&](std::FILE* out) { print_hazards(out, report, ""); }), hazards);
    const std::string text = captured([&](std::FILE* out) { print_report(out, report); });
    // Cut where the boot's line starts, so this covers the first answer alone: the verdict on the
    // scan, then its hazards in port order with nothing between them.
    EXPECT_EQ(text.substr(0, text.find("boot: ")),
              "scan: not safe here, so find-can-port-path will not scan (--force makes it):\n"
              "    - /dev/ttyS0 is a console of the kernel: its messages go there, and the query would too\n"
              "    - a login prompt runs on /dev/ttyS1, and the query would be its input (held by agetty\\x1b[2J "
              "(pid 612), login (pid 613))\n"
              "    - a login prompt is enabled on /dev/ttyS3 (serial-getty@ttyS3.service)\n"
              "    - a login prompt is enabled on /dev/ttyS4 (serial-getty@ttyS4.service)\n");
    // Each getty the way that ends it (tests/unit/check_facts_test.cpp applies them), after the warning for
    // the session that --now ends.
    EXPECT_EQ(step_sentence(Step::getty, report).view(),
              "a login prompt (getty) runs or is enabled on /dev/ttyS1, /dev/ttyS3, /dev/ttyS4; it would read the "
              "replies:\n"
              "     first log in on another line: --now also ends the session on /dev/ttyS1\n"
              "     on /dev/ttyS1 no unit is enabled: sudo systemctl stop serial-getty@ttyS1.service\n"
              "     where systemd started it, else end it where it is started (/etc/inittab, say)\n"
              "     sudo systemctl disable --now serial-getty@ttyS3.service\n"
              "     sudo systemctl mask --now serial-getty@ttyS4.service\n"
              "     (mask: its enable link is outside /etc/systemd/system, where disable cannot remove it)");
}

// The JSON quotes the text's own sentences: a name from a file as the text
// shows it, escaped again for JSON; a step's line break as JSON writes one.
TEST(Json, QuotesTheSentencesOfTheText)
{
    Devices devices;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = good_port(index);
    }
    devices.port(0).console = true;
    // This name needs escaping twice. The text shows ESC as \x1b, and JSON then doubles that
    // backslash; the quote is left alone by the text and gets its backslash only in JSON.
    hold(devices.port(0), 50, "\x1b]0;x\x07\"");
    const Surroundings surroundings;
    const Caller ada;
    const Judgement judgement = judge(devices, surroundings);
    const std::string json = captured([&](std::FILE* out) {
        print_json(out, Report{ada, devices, surroundings, judgement});
    });
    // Raw strings, so that the backslashes stand as they are in the output. They are fragments and
    // not the whole document, so other fields may be added, but the order of code, weight and text
    // within a reason is fixed. ttyS0 is missing from the summary because it is a console and held
    // open.
    const std::string_view sentences[] = {
        R"j({"code":"held_open","weight":"against","text":"in use by another program: )j"
        R"j(\\x1b]0;x\\x07\" (pid 50)"})j",
        R"j("summary":"the adapter can be found on /dev/ttyS1, /dev/ttyS2, /dev/ttyS3, /dev/ttyS4, /dev/ttyS5, )j"
        R"j(/dev/ttyS6, /dev/ttyS7, /dev/ttyS8")j",
        R"j("next_steps":[{"code":"console","text":"find-can-port would write its queries to the system )j"
        R"j(console on /dev/ttyS0:\u000a     put the adapter on another port, or move the console)j",
    };
    for (const std::string_view sentence : sentences) {
        // The complete JSON is added to a failure, because a fragment that was not found does not
        // show what was printed in its place.
        EXPECT_NE(json.find(sentence), std::string::npos) << sentence << "\nnot in " << json;
    }
}

// The boot's answer, from /run/can-port as it was read: the port, or why
// there is none.
TEST(Boot, NamesThePortTheBootsScanFoundOrWhyThereIsNone)
{
    struct Row {
        Reading found_port;
        const char* line;
    };
    // The value and the trouble have to be read together: 0 without trouble is the real port
    // ttyS0, while the same 0 with a trouble is no port at all. A missing file is the ordinary
    // case of nothing found and has its own wording, whereas the other troubles tell why the file
    // was not used.
    const Row rows[] = {
        {{2, Trouble::none}, "boot: the scan at boot found the adapter on /dev/ttyS2 (/run/can-port)\n"},
        {{0, Trouble::none}, "boot: the scan at boot found the adapter on /dev/ttyS0 (/run/can-port)\n"},
        {{0, Trouble::missing}, "boot: no scan at boot found the adapter (no /run/can-port)\n"},
        {{0, Trouble::malformed}, "boot: no port from the scan at boot: /run/can-port is malformed\n"},
        {{0, Trouble::link}, "boot: no port from the scan at boot: /run/can-port is a symbolic link, not followed\n"},
        {{0, Trouble::denied}, "boot: no port from the scan at boot: /run/can-port is not readable by you\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(captured([&](std::FILE* out) { print_boot(out, row.found_port); }), row.line);
    }
}

// A machine such as this one: the console on a PC's COM port ttyS0, and
// nothing of ttyS1 to ttyS8. The answer comes first; the eight absent ports
// take one line, unless every port is asked for.
TEST(WholeReport, GivesTheAnswerFirstAndTheAbsentPortsInOneLine)
{
    Devices devices;
    devices.port(0) = good_port(0);
    devices.port(0).uartclk.value = 1843200;
    devices.port(0).console = true;
    // Mode 0600 with group root differs from the other tests' nodes, but the right to open stays
    // true, as it is for root. So no permission reason or step may appear below.
    devices.port(0).mode = S_IFCHR | 0600;
    devices.port(0).group.assign("root");
    for (int index = 1; index < PORT_COUNT; ++index) {
        PortFacts& port = devices.port(static_cast<std::size_t>(index));
        // Only the index and the name are set, and what remains at its defaults describes a port
        // of which nothing exists. Both are needed for the report to name the range ttyS1 to
        // ttyS8.
        port.index = index;
        port.name.assign("ttyS" + std::to_string(index));
    }
    const Surroundings surroundings;
    Caller root;
    root.name.assign("root");
    const Judgement judgement = judge(devices, surroundings);
    const std::string console_step =
        "find-can-port would write its queries to the system console on /dev/ttyS0:\n"
        "     put the adapter on another port, or move the console to a port outside /dev/ttyS0 to\n"
        "     /dev/ttyS8 (or to tty0): on the kernel's command line (GRUB_CMDLINE_LINUX in\n"
        "     /etc/default/grub), replace console=ttyS0 (with its speed) by console=tty0,\n"
        "     then sudo update-grub, and reboot";
    // The reasons come before the facts, and the speed before the console. The same entry is
    // expected both in the short report and in the full one, so it is kept here once.
    const std::string ttys0 =
        "/dev/ttyS0: the adapter cannot be found here\n"
        "    - too slow for the adapter: this UART runs at most 115200 baud, not 2000000\n"
        "    - the system console: the kernel writes its messages here, and find-can-port would write its queries to "
        "it\n"
        "    node: crw------- 4:64 root:root, you may open it read-write\n"
        "    UART: 16550A, clock 1843200 Hz (at most 115200 baud), driver serial8250: the driver keeps the line's old "
        "speed when asked for 2000000\n";
    // Each step once, in lines that fit: the answer names the first.
    const std::string steps =
        "next steps, most important first:\n"
        "  1. " +
        console_step +
        "\n"
        "  2. the UARTs of /dev/ttyS0 cannot make 2000000 baud (the best is 115200). A PC's own COM ports\n"
        "     cannot carry the adapter: put it on a port whose UART can. A card whose UART is clocked faster\n"
        "     than the kernel assumes is made known to it by its documented clock divided by 16, set as the\n"
        "     port's base baud; for a 32 MHz clock: sudo setserial /dev/ttyS0 baud_base 2000000 (Debian\n"
        "     package setserial), and for every boot a udev rule as in the example 60-fast-uart.rules\n";
    // Compares the complete report, so this fixes the order of its parts: the scan, the boot, the
    // summary, the first step, the ports and then the steps. The summary counts ports and not
    // lines, so the absent ones give "8 of 9" although they share one line.
    EXPECT_EQ(captured([&](std::FILE* out) {
                  print_report(out, Report{root, devices, surroundings, judgement});
              }),
              "scan: not safe here, so find-can-port-path will not scan (--force makes it):\n"
              "    - /dev/ttyS0 is a console of the kernel: its messages go there, and the query would too\n"
              "boot: no scan at boot found the adapter (no /run/can-port)\n"
              "summary: the adapter cannot be found on any port; the commonest reason: no such port (8 of 9 ports)\n"
              "first step: a console on a scanned port (next step 1 below)\n" +
                  ttys0 +
                  "/dev/ttyS1 to /dev/ttyS8: the adapter cannot be found here: no such ports: neither their nodes nor "
                  "the kernel's ports exist (--all gives each its entry)\n" +
                  steps);
    const std::string every = captured([&](std::FILE* out) {
        // The fifth member asks for every port. It is left out in the report above, which is what
        // folds the absent ports into one line.
        print_report(out, Report{root, devices, surroundings, judgement, true});
    });
    // Matching across the entries shows that ttyS1 follows directly on ttyS0 and ttyS2 on ttyS1,
    // with no folded line between them.
    EXPECT_NE(every.find(ttys0 + "/dev/ttyS1: the adapter cannot be found here\n"
                                 "    - no such port: neither /dev/ttyS1 nor the kernel's ttyS1 exists\n"
                                 "/dev/ttyS2: "),
              std::string::npos);
    // The last port's entry runs straight into the steps, so the folded line is not added at the
    // end either, and asking for every port leaves the advice as it was.
    EXPECT_NE(every.find("    - no such port: neither /dev/ttyS8 nor the kernel's ttyS8 exists\n" + steps),
              std::string::npos);
}

} // namespace
