/* SPDX-FileCopyrightText: The find-can-port developers
 * SPDX-License-Identifier: MIT */
#include "line_format.h"

/* Turns a line's termios settings into one line of text, with line_baud() mapping speed codes to
   baud through a table, since a code need not equal its rate. */
unsigned long line_baud(speed_t speed)
{
    static const struct {
        speed_t code;
        unsigned long baud;
    } speeds[] = {{B0, 0},           {B1200, 1200},     {B2400, 2400},       {B4800, 4800},       {B9600, 9600},
                  {B19200, 19200},   {B38400, 38400},   {B57600, 57600},     {B115200, 115200},   {B230400, 230400},
                  {B460800, 460800}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000}};
    for (size_t i = 0; i < sizeof speeds / sizeof speeds[0]; ++i) {
        if (speeds[i].code == speed) {
            return speeds[i].baud;
        }
    }
    return speed; /* unnamed here: the raw code */
}

void print_line_settings(FILE* out, const char* label, const struct termios* line)
{
    /* The # flag adds 0x only to nonzero values, so a flag word with no bits set prints as plain 0
       and a reader of the report must accept both forms. */
    fprintf(out, "%s ispeed=%lu ospeed=%lu iflag=%#x oflag=%#x cflag=%#x lflag=%#x vmin=%u vtime=%u\n", label,
            line_baud(cfgetispeed(line)), line_baud(cfgetospeed(line)), line->c_iflag, line->c_oflag, line->c_cflag,
            line->c_lflag, line->c_cc[VMIN], line->c_cc[VTIME]);
}
