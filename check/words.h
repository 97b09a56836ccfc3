// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The check's sentences, each made once from the facts and their assessment:
// a reason's phrase, a step's sentence, the summary, the programs that hold
// a port. The text report prints them (and wraps a step's), the JSON quotes
// them, so the two forms cannot word one thing two ways; nothing here
// judges. Every byte that came from a file or a process name is escaped
// here, as it is added (\x1b for ESC, \\ for a backslash), so no name can
// move the cursor or rewrite the terminal of the user, often root, who
// reads it. A sentence is made in a fixed buffer, as the check is built
// without a C++ runtime (facts.h), and is cut where it would not fit.
#pragma once

#include "verdict.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include <sys/types.h>

struct LinkFacts;

// One byte as the report shows it: a backslash as \\, another byte of
// printable ASCII as itself, any other as \xHH.
std::array<char, 5> shown(unsigned char byte);
// `text` with every byte shown so.
void print_escaped(std::FILE* out, std::string_view text);

// "crw-rw----"
std::array<char, 11> mode_string(mode_t mode);

class Sentence {
public:
    static constexpr std::size_t CAPACITY = 8190;
    // The check's own words, as they are.
    Sentence& add(std::string_view words);
    // Words from a file, escaped, and "..." where the file had more.
    Sentence& add(const Text& text);
    [[gnu::format(printf, 2, 3)]] Sentence& format(const char* format, ...);
    [[nodiscard]] std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::array<char, CAPACITY + 1> bytes_{}; // and room for vsnprintf's zero
    std::size_t size_ = 0;
};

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

// One reason, in a phrase that leads with what it means for the user.
Sentence reason_sentence(const PortFacts& facts, const Assessment& assessment, Reason reason);
// One step; a newline in it begins a line of its own (a step's commands).
Sentence step_sentence(Step step, const Report& report);
// Where the adapter can be found, or that it cannot and the commonest reason.
Sentence summary_sentence(std::span<const Assessment> assessments);
// The programs that hold a port open: "agetty (pid 412), login (pid 413)".
Sentence holders_sentence(const PortFacts& facts);
// "/dev/ttyS1, /dev/ttyS3"
Sentence port_list(PortSet ports);
