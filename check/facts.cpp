// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "facts.h"

#include <algorithm>

#include <sys/stat.h>

// Turns a file mode into a node kind, and keeps the devices beside the ports sorted by name in the
// tail of one fixed array, behind the PORT_COUNT slots of the ports.
NodeKind kind_of(mode_t mode)
{
    return S_ISCHR(mode)    ? NodeKind::character_device
           : S_ISREG(mode)  ? NodeKind::regular_file
           : S_ISDIR(mode)  ? NodeKind::directory
           : S_ISFIFO(mode) ? NodeKind::fifo
           : S_ISBLK(mode)  ? NodeKind::block_device
           : S_ISSOCK(mode) ? NodeKind::socket
                            : NodeKind::other;
}

void Devices::add_other(const PortFacts& facts)
{
    // When full, a newcomer is only counted, even if its name would sort before those kept.
    if (PORT_COUNT + other_count_ == every_.size()) {
        more_others_ += 1;
        return;
    }
    // In the order of their names, whatever readdir's.
    std::size_t at = PORT_COUNT + other_count_++;
    // Larger names move up one slot: ttyUSB0 added to ttyACM0 and ttyUSB1 shifts ttyUSB1 and lands
    // between them.
    for (; at > PORT_COUNT && every_.at(at - 1).name.view() > facts.name.view(); --at) {
        every_.at(at) = every_.at(at - 1);
    }
    every_.at(at) = facts;
}
