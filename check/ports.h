// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The ports and the other serial devices: each node's file status, the
// kernel's view of its tty in sysfs, its names under /dev/serial, whether
// it is a console, a getty is enabled for it or it is locked.
#pragma once

#include "facts.h"

// One of the scanned ports, /dev/ttyS<index>.
PortFacts gather(const Roots& roots, const Caller& caller, int index, bool hidepid = false);
// Every tty in /sys/class/tty with a device behind it that is not one of the
// scanned ports (a ttyS without a UART is none), into `devices`.
void gather_others(const Roots& roots, const Caller& caller, bool hidepid, Devices& devices);
