// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <sys/stat.h>

namespace {

// Every row of the table stands at its own reason's place.
constexpr bool reasons_in_order()
{
    for (std::size_t i = 0; i < REASONS.size(); ++i) {
        if (static_cast<std::size_t>(REASONS.at(i).reason) != i) {
            return false;
        }
    }
    return true;
}
// row_of looks a reason up by its number alone, so a row added or moved out of step with the enum
// must stop the build: otherwise it would lend its words and weight to another reason.
static_assert(reasons_in_order());

void add(Assessment& assessment, Reason reason) { assessment.reasons.at(static_cast<std::size_t>(reason)) = true; }

// Expects a port the caller may not open. The tests run in order, since a session that already has
// the group gains nothing by logging in again. The last one needs both group bits: 0660 gives
// not_in_group, while 0600 and 0640 give by_mode, as joining the group would not grant both
// reading and writing.
Denial deny(const PortFacts& facts)
{
    if (!facts.groups_known) {
        return Denial::groups_unknown;
    }
    if (facts.in_group) {
        return Denial::even_in_group;
    }
    if (facts.group_lists_you) {
        return Denial::log_in_again;
    }
    return (facts.mode & 060U) == 060U ? Denial::not_in_group : Denial::by_mode;
}

bool judge_tty(const PortFacts& facts, Assessment& assessment);

// False where nothing more is worth saying: no node, or none that is a tty.
bool judge_node(const PortFacts& facts, Assessment& assessment)
{
    // Without a node the kernel's own view decides: a port it knows lacks just its node, any other
    // does not exist at all.
    if (!facts.node_exists) {
        add(assessment, facts.in_kernel ? Reason::no_node : Reason::no_port);
        return false;
    }
    if (!S_ISCHR(facts.mode)) {
        add(assessment, Reason::not_a_device);
        return false;
    }
    // find-can-port opens, sets up and talks to a pseudo-terminal as to a
    // UART, and what relays it (socat, ser2net) may have the adapter on its
    // other end: no UART to judge here, so a doubt.
    if (facts.pseudo_terminal) {
        add(assessment, Reason::pseudo_terminal);
    } else if (!judge_tty(facts, assessment)) {
        // The node is no serial line, so the caller's permission to open it is not judged either.
        return false;
    }
    // A denied port still returns true, so that the UART, console and holder reasons are gathered
    // beside the denial.
    if (!facts.may_open) {
        add(assessment, Reason::denied);
        assessment.denial = deny(facts);
    }
    return true;
}

// False where the node is no tty a serial line can be behind.
bool judge_tty(const PortFacts& facts, Assessment& assessment)
{
    // A tty with no device behind it is a virtual one, unless the serial
    // core shows a UART's type or clock for it.
    const bool serial_core = facts.type.known() || facts.uartclk.known();
    // A port the kernel does not list passes here even with no device behind it; judge_uart then
    // gives it the closer reason, not_in_kernel.
    if (facts.tty.empty() || (facts.in_kernel && !facts.has_device && !serial_core)) {
        add(assessment, Reason::not_serial);
        return false;
    }
    // The node leads to a real tty, but one of another name. That is a doubt, so the judging goes
    // on.
    if (facts.tty.view() != facts.name.view()) {
        add(assessment, Reason::other_port);
    }
    return true;
}

// Needs a known clock. At 48000000 Hz, max_baud is 3000000, the divisor rounds to 2 and speed
// becomes 1500000: an error of -25 %, so inexact_speed. At 1843200 Hz, max_baud is 115200, speed
// is 0 and the reason is too_slow.
void judge_speed(const PortFacts& facts, Assessment& assessment)
{
    // read_uartclk keeps the value within an unsigned int.
    assessment.speed_known = true;
    assessment.clock = static_cast<std::uint32_t>(facts.uartclk.value);
    assessment.max_baud = assessment.clock / 16;
    assessment.speed = speed_for_line(assessment.clock);
    // The speed becomes a double before the subtraction, so a speed below LINE_BAUD gives a
    // negative error and cannot wrap around as unsigned.
    assessment.error_percent =
        (static_cast<double>(assessment.speed) - LINE_BAUD) * 100.0 / static_cast<double>(LINE_BAUD);
    // Zero goes first: its error works out at -100 %, which would otherwise pass for an inexact
    // speed.
    if (assessment.speed == 0) {
        add(assessment, Reason::too_slow);
    } else if (std::fabs(assessment.error_percent) > TOLERANCE_PERCENT) {
        add(assessment, Reason::inexact_speed);
    }
}

// Each early return stops where the later facts would mean nothing: no port, no UART, an unread
// driver, a driver with its own divisor, an unread clock. The speed is worked out only past all of
// them.
void judge_uart(const PortFacts& facts, Assessment& assessment)
{
    if (!facts.in_kernel) {
        add(assessment, Reason::not_in_kernel);
        return;
    }
    const bool no_uart = facts.type.known() && facts.type.value == 0;
    if (no_uart) {
        add(assessment, Reason::no_uart);
        return;
    }
    // This must come before rule_for, which answers `own` for any name outside its table and would
    // so report an unread driver as one that sets its own speed.
    if (facts.driver_trouble != Trouble::none) {
        add(assessment, Reason::driver_unknown);
        return;
    }
    if (rule_for(facts.driver.view()) == SpeedRule::own) {
        add(assessment, Reason::own_divisor);
        return;
    }
    // No return here: the speed depends on the clock and the driver, so it can still be judged and
    // may rule the port out despite this doubt.
    if (!facts.type.known()) {
        add(assessment, Reason::type_unreadable);
    }
    if (!facts.uartclk.known()) {
        add(assessment, Reason::clock_unreadable);
        return;
    }
    judge_speed(facts, assessment);
}

// PortSet has 16 bits, so a port number must be below 16; the cast would drop any higher bit.
constexpr PortSet bit(std::size_t port) { return static_cast<PortSet>(1U << port); }

void advise_port(const PortFacts& facts, const Assessment& assessment, std::size_t port, Advice& advice)
{
    // A refused speed is 0 and says nothing of the UART, so max_baud stands in for it. With one
    // port at 115200 at most and another making 1500000, fastest_slow ends at 1500000.
    if (assessment.has(Reason::too_slow) || assessment.has(Reason::inexact_speed)) {
        advice.slow_ports |= bit(port);
        advice.fastest_slow =
            std::max(advice.fastest_slow, assessment.speed == 0 ? assessment.max_baud : assessment.speed);
    }
    // The mode is tested again because deny returns log_in_again without looking at it: on a 0600
    // node a fresh login would not help.
    const bool a_group_helps =
        (assessment.denial == Denial::log_in_again || assessment.denial == Denial::not_in_group) &&
        (facts.mode & 060U) == 060U;
    // Ports are visited in rising order, so the first denied one is kept and later ones leave it
    // alone.
    if (a_group_helps && advice.denied_port < 0) {
        advice.denied_port = static_cast<int>(port);
    }
}

Detail detail_of(const PortFacts& facts, const Assessment& assessment)
{
    if (!facts.in_kernel || assessment.has(Reason::no_uart)) {
        return Detail::node;
    }
    // A UART whose type and clock are both unreadable still gets the UART detail if its driver
    // follows the 8250 rule.
    const bool serial_core = facts.type.known() || facts.uartclk.known();
    return serial_core || rule_for(facts.driver.view()) == SpeedRule::divisor_8250 ? Detail::uart : Detail::driver;
}

} // namespace

SpeedRule rule_for(std::string_view driver)
{
    const auto* row = std::find_if(DRIVER_RULES.begin(), DRIVER_RULES.end(),
                                   [&](const DriverRule& candidate) { return candidate.driver == driver; });
    // An unlisted driver falls to `own`, which costs the port a doubt and never yields a speed
    // worked out by the wrong rule.
    return row == DRIVER_RULES.end() ? SpeedRule::own : row->rule;
}

Assessment assess(const PortFacts& facts)
{
    Assessment assessment;
    // The verdict is set directly because every reason that makes judge_node return false weighs
    // against the port.
    if (!judge_node(facts, assessment)) {
        assessment.verdict = Verdict::cannot;
        assessment.detail = facts.node_exists ? Detail::node : Detail::none;
        return assessment;
    }
    if (!facts.pseudo_terminal) {
        judge_uart(facts, assessment);
    }
    assessment.detail = facts.pseudo_terminal ? Detail::node : detail_of(facts, assessment);
    // The console, holder and lock tests apply to pseudo-terminals as well, though their UART is
    // not judged.
    if (facts.console) {
        add(assessment, Reason::console);
    }
    if (facts.holders.size() > 0) {
        add(assessment, Reason::held_open);
    }
    // A lock file whose owner is gone does not count as a lock.
    if (facts.lock_exists && facts.lock_trouble == Trouble::none && facts.lock_owner != PortFacts::LockOwner::gone) {
        add(assessment, Reason::locked);
    }
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            const Verdict verdict = row.weight == Weight::against ? Verdict::cannot : Verdict::might;
            // This relies on the enum's order, can < might < cannot. A pseudo-terminal alone gives
            // might; one that is also denied gives cannot, whichever reason comes first.
            assessment.verdict = std::max(assessment.verdict, verdict);
        }
    }
    return assessment;
}

Reason leading_reason(const Assessment& assessment)
{
    if (assessment.verdict == Verdict::can) {
        return Reason::count;
    }
    const Weight weight = assessment.verdict == Verdict::cannot ? Weight::against : Weight::doubt;
    // Matching the weight skips doubts told earlier: with driver_unknown and denied both set the
    // verdict is cannot, and denied is returned.
    const auto* row = std::find_if(REASONS.begin(), REASONS.end(), [&](const ReasonRow& candidate) {
        return assessment.has(candidate.reason) && candidate.weight == weight;
    });
    return row == REASONS.end() ? Reason::count : row->reason;
}

bool is_getty(std::string_view command)
{
    return std::find(GETTY_NAMES.begin(), GETTY_NAMES.end(), command) != GETTY_NAMES.end();
}

PortSet ScanSafety::any() const
{
    return std::accumulate(ports.begin(), ports.end(), PortSet{0},
                           [](PortSet all, PortSet set) { return static_cast<PortSet>(all | set); });
}

bool ScanSafety::known() const { return std::find(unseen.begin(), unseen.end(), true) == unseen.end(); }

// Never safe without evidence. The consoles and the unit folders must be
// read. A getty shows in two places: as a process that holds its line (or
// has it as its controlling terminal, which any user may read), and as its
// record in /run/utmp, which agetty and login write. The walk through the
// processes is the evidence that a getty runs, so with the walk done, a
// missing /run/utmp (musl, containers, busybox's init) hides nothing; where
// hidepid hides other users' processes (and so root's gettys) from the
// caller, the records and the unit links are what is left, and /run/utmp
// must be read. A /proc that shows no process, not even the check, is not
// mounted: nothing there is known.
void judge_evidence(const Devices& devices, const Surroundings& surroundings, ScanSafety& safety)
{
    auto miss = [&](Unseen what, bool missed) { safety.unseen.at(static_cast<std::size_t>(what)) = missed; };
    const bool walked = surroundings.processes_listed;
    const bool walk_whole = walked && !surroundings.others_hidden;
    miss(Unseen::consoles, surroundings.consoles_trouble != Trouble::none);
    // With the walk done but other users' processes hidden, readable login records are enough and
    // nothing is missed. With no walk at all, the processes count as missed even if the records
    // were read.
    miss(Unseen::processes, !walk_whole && (!walked || surroundings.logins_trouble != Trouble::none));
    miss(Unseen::logins, !walk_whole && surroundings.logins_trouble != Trouble::none);
    for (const PortFacts& facts : devices.ports()) {
        // The first unreadable entry is kept for units_path; one is enough to leave the enabled
        // gettys unknown.
        if (!facts.units_unreadable.empty() && !safety.missed(Unseen::units)) {
            miss(Unseen::units, true);
            safety.units_path = facts.units_unreadable;
        }
    }
}

ScanSafety scan_safety(const Devices& devices, const Surroundings& surroundings)
{
    ScanSafety safety;
    judge_evidence(devices, surroundings, safety);
    auto mark = [&](Hazard hazard, std::size_t port) {
        safety.ports.at(static_cast<std::size_t>(hazard)) |= bit(port);
    };
    for (std::size_t port = 0; port < PORT_COUNT; ++port) {
        const PortFacts& facts = devices.port(port);
        // A console on such a port is noted in `unopened`, which any() leaves out, so it does not
        // make a scan unsafe.
        if (!facts.node_exists || !S_ISCHR(facts.mode)) {
            if (facts.console) {
                safety.unopened |= bit(port);
            }
            continue;
        }
        if (facts.console) {
            mark(Hazard::console, port);
        }
        for (const Holder& holder : facts.holders.items()) {
            if (is_getty(holder.command.view())) {
                mark(Hazard::getty, port);
            }
        }
        if (facts.login_pid != 0) {
            mark(Hazard::login, port);
        }
        if (facts.getty_enabled) {
            mark(Hazard::getty_enabled, port);
        }
    }
    return safety;
}

namespace {

void advise_getty(const Devices& devices, const ScanSafety& safety, dev_t caller_terminal, Advice& advice)
{
    const PortSet gettys = safety.on(Hazard::getty) | safety.on(Hazard::login) | safety.on(Hazard::getty_enabled);
    for (std::size_t port = 0; port < PORT_COUNT; ++port) {
        const PortFacts& facts = devices.port(port);
        if ((gettys & bit(port)) == 0) {
            continue;
        }
        // Each port with a getty lands in exactly one of the three sets, so it is given one way to
        // end it.
        if (!facts.getty_enabled) {
            advice.getty_stop |= bit(port);
        } else if (facts.getty_link.view().starts_with("/etc/systemd/system/")) {
            advice.getty_disable |= bit(port);
        } else {
            advice.getty_mask |= bit(port);
        }
        // Zero stands for no known terminal and must not match a port whose device number is also
        // 0.
        if (facts.session || (caller_terminal != 0 && caller_terminal == facts.device)) {
            advice.sessions |= bit(port);
        }
    }
}

} // namespace

Advice advise(const Devices& devices, std::span<const Assessment> assessments, const ScanSafety& safety,
              const Surroundings& surroundings)
{
    Advice advice;
    advise_getty(devices, safety, surroundings.caller_terminal, advice);
    // assessments[port] must belong to the same port number in devices; the double bound keeps a
    // shorter or longer span within both.
    for (std::size_t port = 0; port < assessments.size() && port < PORT_COUNT; ++port) {
        advise_port(devices.port(port), assessments[port], port, advice);
    }
    // The permission and clock steps read denied_port and slow_ports, so the loop above has to run
    // first.
    auto set = [&](Step step, bool on) { advice.steps.at(static_cast<std::size_t>(step)) = on; };
    set(Step::console, safety.on(Hazard::console) != 0);
    set(Step::getty, (safety.on(Hazard::getty) | safety.on(Hazard::login) | safety.on(Hazard::getty_enabled)) != 0);
    set(Step::permission, advice.denied_port >= 0);
    set(Step::clock, advice.slow_ports != 0);
    set(Step::unscanned, !devices.others().empty());
    set(Step::modem_manager, surroundings.running.at(static_cast<std::size_t>(Program::modem_manager)) != 0);
    set(Step::brltty,
        surroundings.brltty_installed || surroundings.running.at(static_cast<std::size_t>(Program::brltty)) != 0);
    set(Step::gpsd, surroundings.running.at(static_cast<std::size_t>(Program::gpsd)) != 0);
    set(Step::container, !surroundings.container.empty());
    set(Step::wsl, surroundings.wsl);
    const std::span<const PortFacts, PORT_COUNT> ports = devices.ports();
    set(Step::no_ports,
        std::none_of(ports.begin(), ports.end(), [](const PortFacts& port) { return port.node_exists; }));
    return advice;
}

int exit_status(std::span<const Assessment> assessments, const ScanSafety& safety)
{
    const bool usable = std::any_of(assessments.begin(), assessments.end(),
                                    [](const Assessment& assessment) { return assessment.verdict != Verdict::cannot; });
    // This comes before safety: where no port is usable the status is EXIT_CANNOT, even with a
    // hazard present.
    if (!usable) {
        return EXIT_CANNOT;
    }
    return gate_status(safety);
}

int gate_status(const ScanSafety& safety)
{
    // A hazard found outweighs evidence missed: a console on a port gives EXIT_UNSAFE even when
    // /run/utmp could not be read.
    return safety.any() != 0 ? EXIT_UNSAFE : safety.known() ? EXIT_CAN : EXIT_UNKNOWN;
}

Judgement judge(const Devices& devices, const Surroundings& surroundings)
{
    Judgement judgement;
    for (std::size_t i = 0; i < PORT_COUNT; ++i) {
        const Assessment& assessment = judgement.ports.at(i) = assess(devices.port(i));
        std::array<bool, REASON_COUNT> only_absent{};
        only_absent.at(static_cast<std::size_t>(Reason::no_port)) = true;
        // assess returns right after no_port, so a port that does not exist carries that reason
        // alone, even if it is named as a console.
        if (assessment.reasons == only_absent) {
            judgement.absent |= bit(i);
        }
    }
    // The order matters: advise and exit_status both read the finished assessments and the safety.
    judgement.safety = scan_safety(devices, surroundings);
    judgement.advice = advise(devices, judgement.ports, judgement.safety, surroundings);
    judgement.status = exit_status(judgement.ports, judgement.safety);
    return judgement;
}
