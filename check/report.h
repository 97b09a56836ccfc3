// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The check's report in words, printed from the facts and their assessment
// alone: nothing here judges. Every byte that came from a file or a process
// name is printed escaped (\x1b for ESC, \\ for a backslash), so no name can
// move the cursor or rewrite the terminal of the user, often root, who reads
// it.
#pragma once

#include "link.h"
#include "verdict.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

// `text` with every byte outside printable ASCII as \xHH.
void print_escaped(std::FILE* out, std::string_view text);

// What the report is made of.
struct Report {
    const Caller& caller;
    const Devices& devices;
    const Surroundings& surroundings;
    const Judgement& judgement;
    bool every_port = false;              // an entry for each port, the absent ones too
    std::string_view version = "unknown"; // the check's own, for the JSON and the metrics
    std::int64_t time = 0;                // when the check looked, in seconds since the epoch, for the metrics
    const LinkFacts* link = nullptr;      // the CAN link's vital signs, where they were looked at
};

// The JSON document's format: fields are only added within a major version,
// never changed or removed; a new minor version adds some. The schema's
// identifier carries the major version.
inline constexpr int FORMAT_MAJOR = 2;
inline constexpr int FORMAT_MINOR = 2;
inline constexpr std::string_view SCHEMA_ID = "urn:find-can-port-check:report:2";
static_assert(SCHEMA_ID.ends_with(":2") && FORMAT_MAJOR == 2, "the schema's identifier carries the major version");

// The whole report in words: the answer first (whether a scan is safe,
// the port the boot's scan found, whether the adapter can be found, the
// step that matters most), then each
// port's entry, the other serial devices, the notes and every next step.
void print_report(std::FILE* out, const Report& report);
// The same as one JSON document (its schema is in the manual page).
void print_json(std::FILE* out, const Report& report);
// The answer as Prometheus metrics in the text format, for node_exporter's
// textfile collector: whether a scan is safe, each port's verdict and the
// reason it rests on, the port the boot's scan found (the manual page lists
// them).
void print_prometheus(std::FILE* out, const Report& report);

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
// Where the adapter can be found, or that it cannot and the commonest reason.
void print_summary(std::FILE* out, std::span<const Assessment> assessments);
// The CAN link find-can-port-link.service brought up: its vital signs,
// and why one the kernel does not tell is missing.
void print_link(std::FILE* out, const LinkFacts& link);
// A time in seconds since the epoch, from 0 to LATEST_TIME, as the report
// words it: "2027-01-04 19:00:05 UTC".
void print_time(std::FILE* out, std::int64_t seconds);
// What could not be seen of other processes.
void print_notes(std::FILE* out, const Surroundings& surroundings);
// One reason, in a phrase that leads with what it means for the user.
void print_reason(std::FILE* out, const PortFacts& facts, const Assessment& assessment, Reason reason);
// One step, in a sentence.
void print_step(std::FILE* out, Step step, const Report& report);
void print_advice(std::FILE* out, const Report& report);
