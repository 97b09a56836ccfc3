// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The ports and the other serial devices: each node's file status, the
// kernel's view of its tty in sysfs, its names under /dev/serial, whether
// it is a console, a getty is enabled for it or it is locked; and the port
// the boot's scan found.
#pragma once

#include "facts.h"

// One of the scanned ports, /dev/ttyS<index>.
PortFacts gather(const Roots& roots, const Caller& caller, int index, bool hidepid = false);
// Every tty in /sys/class/tty with a device behind it that is not one of the
// scanned ports (a ttyS without a UART is none), into `devices`.
void gather_others(const Roots& roots, const Caller& caller, bool hidepid, Devices& devices);
// The port find-can-port.service (or the initramfs) found the adapter on:
// /run/can-port holds its path and a newline, "/dev/ttyS5". Anyone who can
// write /run could leave anything there, so only a regular file (no link
// followed) whose whole text is one of /dev/ttyS0 to /dev/ttyS8 names a
// port; anything else is malformed, too long or not a file, never a port.
Reading read_found_port(const Roots& roots);
