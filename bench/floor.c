// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
/* The floor: the least static C program that makes the same system calls as
 * find-can-port, in the same order, and nothing else. The benchmark holds the
 * tool against it. It follows src/scan.cpp, src/adapter_id.cpp and
 * src/serial_line.cpp call for call: a change to the calls the tool makes is
 * made here too, or the benchmark measures against something else. Its
 * fixed values are the tool's own (contract.h). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "contract.h"

int main(void)
{
    char reply[FCP_FLOOR_REPLY_ROOM] = {0}; /* of which the tool's buffer size is read */
    char path[32];

    for (int port = 0; port < FCP_PORT_COUNT; ++port) {
        snprintf(path, sizeof path, "/dev/ttyS%d", port);
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0 && port == 0) {
            int error = errno;
            printf("Error %i from open: %s\n", error, strerror(error));
        }
        for (int attempt = 0; attempt < FCP_ATTEMPTS_PER_PORT; ++attempt) {
            struct termios line;
            if (tcgetattr(fd, &line) == 0) {
                cfsetospeed(&line, FCP_LINE_SPEED);
                cfsetispeed(&line, FCP_LINE_SPEED);
                line.c_cflag |= CREAD | CLOCAL;
                line.c_cflag &= ~(tcflag_t)CSIZE;
                line.c_cflag |= CS8;
                line.c_cflag &= ~(tcflag_t)(PARENB | CSTOPB | CRTSCTS);
                line.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
                line.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHONL | IEXTEN);
                line.c_oflag &= ~(tcflag_t)OPOST;
                line.c_cc[VMIN] = 1;
                line.c_cc[VTIME] = 1;
                tcsetattr(fd, TCSANOW, &line);
            }
            if (write(fd, FCP_ID_QUERY, FCP_ID_QUERY_SIZE) < 0) {
                /* ignored, as in the tool */
            }
            if (read(fd, reply, FCP_REPLY_BUFFER_SIZE) < 0) {
                /* ignored, as in the tool */
            }
            if (strncmp(reply, FCP_ID_REPLY, FCP_ID_REPLY_SIZE) == 0) {
                return port;
            }
            usleep(FCP_ATTEMPT_PAUSE_US);
        }
        close(fd);
    }
    return FCP_EXIT_NOT_FOUND;
}
