// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The serial line unit: opening a port by its index and setting up its line.
//
// A port is opened read-write and non-blocking, so the open never waits for a
// carrier and every later read returns at once. It is opened without O_NOCTTY
// and without a lock, and nothing is flushed: the bytes already waiting on the
// port are read like any others. The setup starts from the settings the device
// has, edits only the flags that make the line 2000000 baud, 8N1, raw and free
// of hardware flow control, and applies them at once. The settings found are
// neither saved nor restored; each port is left set up after the run.
//
// Every call accepts the descriptor -1 (a port whose open failed) and then
// fails without effect.
#pragma once

#include <cstdint>

#include <termios.h>

inline constexpr speed_t LINE_SPEED = B2000000;
inline constexpr std::uint32_t LINE_BAUD = 2000000; // the rate LINE_SPEED stands for

// Opens /dev/ttyS<index> with exactly O_RDWR | O_NONBLOCK. Returns the
// descriptor, or -1 with errno set. Prints nothing.
int open_port(int index);

// The settings the line gets, given the settings read from the device: every
// field the setup does not name keeps its value.
termios line_settings(termios settings);

// Reads the device's settings, applies line_settings to them with TCSANOW.
// Failures are ignored; if the settings cannot be read, nothing is written.
void setup_line(int descriptor);
