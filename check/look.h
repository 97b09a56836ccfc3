// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The whole look at the machine, in the order it is taken: the ports, the
// other serial devices, the login records, the processes, the machine, and
// the port the boot's scan found (/run/can-port).
#pragma once

#include "facts.h"

#include <cstdint>

// How much to look at: everything, or only what decides whether a scan is
// safe: the nine ports, their consoles, enabled gettys, login records and
// the processes that hold them, with whether each of those could be read.
// Both judge a scan's safety from the same facts.
enum class Scope : std::uint8_t { everything, scan_safety };
Devices gather_all(const Roots& roots, const Caller& caller, Surroundings& surroundings,
                   Scope scope = Scope::everything);
