// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
/* The floor: the least static C program that makes the same system calls as
 * find-can-port, in the same order, and nothing else. The benchmark holds the
 * tool against it. It follows src/scan.cpp, src/adapter_id.cpp and
 * src/serial_line.cpp call for call: a change to the calls the tool makes is
 * made here too, or the benchmark measures against something else. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(void)
{
    static const unsigned char query[5] = {0x0D, 0x4E, 0x0D, 0x00, 0x00};
    char reply[10] = {0};
    char path[32];

    for (int port = 0; port < 9; ++port) {
        snprintf(path, sizeof path, "/dev/ttyS%d", port);
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0 && port == 0) {
            int error = errno;
            printf("Error %i from open: %s\n", error, strerror(error));
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            struct termios line;
            if (tcgetattr(fd, &line) == 0) {
                cfsetospeed(&line, B2000000);
                cfsetispeed(&line, B2000000);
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
            if (write(fd, query, sizeof query) < 0) {
                /* ignored, as in the tool */
            }
            if (read(fd, reply, sizeof reply) < 0) {
                /* ignored, as in the tool */
            }
            if (strncmp(reply, "0x1234", 6) == 0) {
                return port;
            }
            usleep(100);
        }
        close(fd);
    }
    return 100;
}
