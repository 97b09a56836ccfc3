// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "look.h"

#include "ports.h"
#include "processes.h"

// hidepid is read first because gather, gather_others and both read_logins calls take it. In the
// full look gather_others is handed devices before all() is used, so the login and process passes
// come after it.
Devices gather_all(const Roots& roots, const Caller& caller, Surroundings& surroundings, Scope scope)
{
    surroundings.hidepid = proc_hides_processes(roots);
    Devices devices;
    for (int index = 0; index < PORT_COUNT; ++index) {
        devices.port(static_cast<std::size_t>(index)) = gather(roots, caller, index, surroundings.hidepid);
    }
    // A safety look ends here, leaving found_port and the rest of surroundings as the caller
    // passed them.
    if (scope == Scope::scan_safety) {
        read_logins(roots, devices.ports(), surroundings.hidepid);
        return devices;
    }
    gather_others(roots, caller, surroundings.hidepid, devices);
    read_logins(roots, devices.all(), surroundings.hidepid);
    look_at_processes(roots, devices.all(), surroundings);
    look_at_machine(roots, surroundings);
    surroundings.found_port = read_found_port(roots);
    return devices;
}
