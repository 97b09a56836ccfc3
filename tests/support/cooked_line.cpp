// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "cooked_line.h"

termios cooked_line(termios base)
{
    termios line = base;
    cfsetospeed(&line, B9600);
    cfsetispeed(&line, B9600);
    // CRTSCTS is unsigned, so the flags to set are a tcflag_t already.
    line.c_cflag =
        (line.c_cflag & ~static_cast<tcflag_t>(CSIZE | CLOCAL)) | CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL | CREAD;
    line.c_iflag = IGNBRK | BRKINT | INPCK | INLCR | ICRNL | IXON | IXOFF | IXANY | IMAXBEL;
    line.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | ECHOCTL;
    line.c_oflag = OPOST | ONLCR;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 5;
    return line;
}
