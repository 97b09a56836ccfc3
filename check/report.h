// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The check's report in words, printed from the facts, their assessment and
// the sentences made of them (words.h) alone: nothing here judges.
#pragma once

#include "link.h"
#include "words.h"

#include <cstdio>
#include <string_view>

// The whole report in words: the answer first (whether a scan is safe,
// the port the boot's scan found, whether the adapter can be found, the
// step that matters most), then each
// port's entry, the other serial devices, the notes and every next step.
void print_report(std::FILE* out, const Report& report);

// Whether a scan is safe here: nothing where it is, else one line for each
// hazard, each line begun with `indent`.
void print_hazards(std::FILE* out, const Report& report, std::string_view indent);
// The report's first line, and the hazards under it.
void print_scan_safety(std::FILE* out, const Report& report);
// The port the boot's scan found the adapter on, from /run/can-port, or why
// there is none: one line.
void print_boot(std::FILE* out, const Reading& found_port);

// The parts, for the tests.
// One port's entry: its path and verdict, every reason, then the facts.
void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment);
// A device find-can-port does not scan.
void print_other(std::FILE* out, const PortFacts& facts);
// The CAN link find-can-port-link.service brought up: its vital signs,
// and why one the kernel does not tell is missing.
void print_link(std::FILE* out, const LinkFacts& link);
// A time in seconds since the epoch, from 0 to LATEST_TIME, as the report
// words it: "2027-01-04 19:00:05 UTC".
void print_time(std::FILE* out, std::int64_t seconds);
// What could not be seen of other processes.
void print_notes(std::FILE* out, const Surroundings& surroundings);
// Every next step, numbered, each wrapped to the report's width.
void print_advice(std::FILE* out, const Report& report);
