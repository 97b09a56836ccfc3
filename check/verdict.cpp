// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "verdict.h"

#include <algorithm>
#include <cmath>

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
static_assert(reasons_in_order());

void judge_node(const PortFacts& facts, Assessment& assessment)
{
    auto against = [&](Reason reason) { assessment.reasons.at(static_cast<std::size_t>(reason)) = true; };
    if (!facts.node_exists) {
        against(Reason::no_node);
        return;
    }
    if (!S_ISCHR(facts.mode)) {
        against(Reason::not_a_device);
        return;
    }
    if (facts.major != SERIAL_MAJOR || facts.minor < SERIAL_MINOR_BASE) {
        against(Reason::not_serial);
        return;
    }
    if (facts.device_port != facts.index) {
        against(Reason::other_port);
    }
    if (!facts.may_open) {
        against(Reason::denied);
    }
}

void judge_uart(const PortFacts& facts, Assessment& assessment)
{
    auto add = [&](Reason reason) { assessment.reasons.at(static_cast<std::size_t>(reason)) = true; };
    if (!facts.in_kernel) {
        add(Reason::not_in_kernel);
        return;
    }
    if (!facts.type.known()) {
        add(Reason::type_unreadable);
    } else if (facts.type.value == 0) {
        add(Reason::no_uart);
        return;
    }
    if (!facts.uartclk.known()) {
        add(Reason::clock_unreadable);
    }
    if (facts.driver_trouble != Trouble::none) {
        add(Reason::driver_unknown);
        return;
    }
    if (rule_for(facts.driver.view()) == SpeedRule::own) {
        add(Reason::own_divisor);
        return;
    }
    if (!facts.uartclk.known()) {
        return;
    }
    // read_uartclk keeps the value within an unsigned int.
    assessment.speed_known = true;
    assessment.clock = static_cast<std::uint32_t>(facts.uartclk.value);
    assessment.max_baud = assessment.clock / 16;
    assessment.speed = speed_for_2000000(assessment.clock);
    assessment.error_percent =
        (static_cast<double>(assessment.speed) - WANTED_BAUD) * 100.0 / static_cast<double>(WANTED_BAUD);
    if (assessment.speed == 0) {
        add(Reason::too_slow);
    } else if (std::fabs(assessment.error_percent) > TOLERANCE_PERCENT) {
        add(Reason::inexact_speed);
    }
}

} // namespace

SpeedRule rule_for(std::string_view driver)
{
    const auto* row = std::find_if(DRIVER_RULES.begin(), DRIVER_RULES.end(),
                                   [&](const DriverRule& candidate) { return candidate.driver == driver; });
    return row == DRIVER_RULES.end() ? SpeedRule::own : row->rule;
}

Assessment assess(const PortFacts& facts)
{
    Assessment assessment;
    judge_node(facts, assessment);
    judge_uart(facts, assessment);
    auto add = [&](Reason reason) { assessment.reasons.at(static_cast<std::size_t>(reason)) = true; };
    if (facts.console) {
        add(Reason::console);
    }
    if (facts.holder_count > 0) {
        add(Reason::held_open);
    }
    if (facts.lock_exists && facts.lock_trouble == Trouble::none && facts.lock_owner != PortFacts::LockOwner::gone) {
        add(Reason::locked);
    }
    for (const ReasonRow& row : REASONS) {
        if (assessment.has(row.reason)) {
            const Verdict verdict = row.weight == Weight::against ? Verdict::cannot : Verdict::might;
            assessment.verdict = std::max(assessment.verdict, verdict);
        }
    }
    return assessment;
}
