// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The port the check's verdict and report tests start from: one that can
// carry the adapter. Each row changes what it is about.
#pragma once

#include "facts.h"

#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>

// A program that holds the port open.
inline void hold(PortFacts& port, int pid, const std::string& command)
{
    Holder holder;
    holder.pid = pid;
    holder.command.assign(command);
    port.holders.add(holder);
}

// A ttyS node the caller may open, a 16550A on a 32 MHz clock behind the ISA
// driver, nothing else on it.
inline PortFacts good_port(int index)
{
    PortFacts facts;
    facts.index = index;
    facts.name.assign("ttyS" + std::to_string(index));
    facts.tty = facts.name;
    facts.device = makedev(4, 64 + static_cast<unsigned>(index));
    facts.node_exists = true;
    facts.mode = S_IFCHR | 0660;
    facts.owner.assign("root");
    facts.group.assign("dialout");
    facts.may_open = true;
    facts.in_group = true;
    facts.in_kernel = true;
    facts.has_device = true;
    facts.type = {4, Trouble::none};
    facts.uartclk = {32000000, Trouble::none};
    facts.driver.assign("serial8250");
    facts.driver_trouble = Trouble::none;
    return facts;
}
