// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The line a port has before the tool ever set it up, as the tests and the
// simulator use it: 9600 baud, 7 data bits, even parity, two stop bits,
// RTS/CTS, modem control (no CLOCAL), canonical input with echo and signals,
// output post-processing, software flow control, and a read that waits
// (VMIN 0, VTIME 5). Beside the flags the setup must change it sets some it
// must keep: IXOFF, IXANY, INPCK, IMAXBEL, ECHOE, ECHOK, ECHOCTL, ONLCR,
// HUPCL. A pseudo-terminal keeps only part of it (it forces CS8 and no
// parity).
#pragma once

#include <termios.h>

// `base` with the cooked line's speeds, flag words and VMIN/VTIME; its other
// fields (c_line, the other control characters) as they were.
termios cooked_line(termios base = {});
