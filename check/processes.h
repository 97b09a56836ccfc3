// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// What runs here and what it holds: the processes' open files and
// controlling terminals, the lock files, the login records, and what the
// machine is (a container, WSL, brltty's files).
#pragma once

#include "facts.h"

#include <span>

// Whether /proc is mounted with hidepid: another user's process is then not
// seen at all, neither as a holder nor as a lock's owner.
bool proc_hides_processes(const Roots& roots);
// Fills in the holders of every device: the processes one of whose open
// files is that device, and, among those whose open files the caller may not
// read, the ones whose controlling terminal it is. Counts those processes
// (the ones that end during the look are not counted), says whether /proc
// listed any process at all, and notes the programs that take ports.
void look_at_processes(const Roots& roots, std::span<PortFacts> devices, Surroundings& surroundings);
// The login records of /run/utmp: each getty waiting on a line, and each
// session logged in on one, with its pid (gettys and login write them), into
// the device the line's node opens. A record whose process is gone is stale
// and left out, where /proc shows it. Why the file could not be read, or none.
Trouble read_logins(const Roots& roots, std::span<PortFacts> devices, bool hidepid);
// /run/lock/LCK..<name>: whether it is there, its pid and whether that runs.
void read_lock(const Roots& roots, bool hidepid, PortFacts& facts);
// Containers, WSL, brltty's files.
void look_at_machine(const Roots& roots, Surroundings& surroundings);
