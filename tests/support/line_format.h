/* SPDX-FileCopyrightText: The find-can-port developers
 * SPDX-License-Identifier: MIT
 *
 * The one report of a line's settings, printed by adapter-sim (for a pty)
 * and by line-report (inside the virtual PC), and read by the Python harness:
 *
 *   LABEL ispeed=9600 ospeed=9600 iflag=0x500 oflag=0x5 cflag=0xcbd lflag=0x8a3b vmin=1 vtime=0
 *
 * Speeds in baud (a speed code it does not know is printed as the code);
 * the flag words in hex. Plain C, so the static line-report needs nothing
 * else. */
#ifndef FCP_LINE_FORMAT_H
#define FCP_LINE_FORMAT_H

#include <stdio.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned long line_baud(speed_t speed);
void print_line_settings(FILE* out, const char* label, const struct termios* line);

#ifdef __cplusplus
}
#endif

#endif
