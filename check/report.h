// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The check's report in words, printed from the facts and their assessment
// alone: nothing here judges. Every byte that came from a file or a process
// name is printed escaped (\x1b for ESC, \\ for a backslash), so no name can
// move the cursor or rewrite the terminal of the user, often root, who reads
// it.
#pragma once

#include "facts.h"
#include "verdict.h"

#include <cstdio>
#include <span>
#include <string_view>

// `text` with every byte outside printable ASCII as \xHH.
void print_escaped(std::FILE* out, std::string_view text);

// One port's entry: its path and verdict, every reason, then the facts.
void print_port(std::FILE* out, const PortFacts& facts, const Assessment& assessment);

// What could not be seen of other processes, then the summary line. Returns
// the exit status: 0 when a port can (or might) carry the adapter, 1 when
// none can.
int print_summary(std::FILE* out, std::span<const Assessment> assessments, int hidden_processes, bool hidepid);
