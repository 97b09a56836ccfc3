// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The port scan: /dev/ttyS0 to /dev/ttyS8 in order, three identification
// attempts per port, a short pause after each attempt that did not match.
#pragma once

inline constexpr int PORT_COUNT = 9;
inline constexpr int ATTEMPTS_PER_PORT = 3;
inline constexpr unsigned ATTEMPT_PAUSE_US = 100;
inline constexpr int EXIT_NOT_FOUND = 100;

// Returns the index of the first port on which the adapter answered, or
// EXIT_NOT_FOUND. Prints "Error <errno> from open: <text>" only when the first
// port cannot be opened; every other failure is ignored.
int scan_ports();
