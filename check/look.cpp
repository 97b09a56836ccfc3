// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "look.h"

#include "ports.h"
#include "processes.h"

// Fills `surroundings` in place and returns the devices. Whether processes are hidden is settled
// first, because gathering the ports and reading the logins both take it; with hidepid on, uid
// 1000 gets true and uid 0 false.
Devices gather_all(const Roots& roots, const Caller& caller, Surroundings& surroundings, Scope scope)
{
    surroundings.hidepid = proc_hides_processes(roots);
    surroundings.caller_terminal = caller.terminal;
    // Root sees every process whatever hidepid says: there a process that
    // /proc does not show has ended.
    const bool hidden = surroundings.others_hidden = surroundings.hidepid && caller.uid != 0;
    // Only the trouble is kept; the lines go with the temporary.
    surroundings.consoles_trouble = Lines(path_of("%s/consoles", roots.proc).data()).trouble();
    Devices devices;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = gather(roots, caller, index, hidden);
    }
    // This scope returns early, so the machine's facts and `found_port` stay as the caller passed
    // them.
    if (scope == Scope::scan_safety) {
        surroundings.logins_trouble = read_logins(roots, devices.ports(), hidden);
        look_at_processes(roots, devices.ports(), surroundings);
        return devices;
    }
    gather_others(roots, caller, hidden, devices);
    // Runs after gather_others, so that `all()` includes the other devices too.
    surroundings.logins_trouble = read_logins(roots, devices.all(), hidden);
    look_at_processes(roots, devices.all(), surroundings);
    look_at_machine(roots, surroundings);
    surroundings.found_port = read_found_port(roots);
    return devices;
}
