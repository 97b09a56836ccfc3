// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
/* line-report: runs inside the virtual PC, after find-can-port has ended.
 *
 *   line-report PORT...         for each port, one line: its settings, read
 *                               with tcgetattr, or which call failed and why
 *   line-report --drain PORT    reads and throws away what arrives on PORT
 *                               until 20 ms pass without a byte
 *   line-report --base-baud N PORT
 *                               as root, sets the UART's clock to 16 * N Hz
 *                               (TIOCSSERIAL), as a faster crystal would
 *   line-report --hold PORT     holds PORT open until killed, as a getty would
 *   line-report --raw PORT      sets PORT to 2000000 baud 8N1 raw, no echo,
 *                               and closes it, as an earlier run of the
 *                               tool would have left it
 *   line-report --divisor PORT  as root, the divisor in an I/O-port UART's
 *                               divisor latch (read through /dev/port, with
 *                               the port closed): the speed on the wire is
 *                               base baud / divisor, whatever termios says
 *
 * Ports are opened with O_NOCTTY and O_NONBLOCK, and nothing is written or
 * set but by --base-baud and --raw: the report shows what the tool left. The speeds are in baud. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "line_format.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

static int drain(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return 1;
    }
    char chunk[256];
    struct pollfd ready = {fd, POLLIN, 0};
    while (poll(&ready, 1, 20) > 0 && read(fd, chunk, sizeof chunk) > 0) {
    }
    close(fd);
    return 0;
}

static int set_base_baud(const char* base, const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct serial_struct serial;
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        perror(path);
        return 1;
    }
    serial.baud_base = atoi(base);
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0) {
        perror(path);
        return 1;
    }
    close(fd);
    return 0;
}

static int set_raw(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios line;
    if (fd < 0 || tcgetattr(fd, &line) != 0) {
        perror(path);
        return 1;
    }
    cfmakeraw(&line);
    line.c_cflag &= (tcflag_t) ~(CSTOPB | PARENB | CRTSCTS);
    line.c_cflag |= CLOCAL | CREAD;
    cfsetospeed(&line, B2000000);
    cfsetispeed(&line, B2000000);
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        perror(path);
        return 1;
    }
    close(fd);
    return 0;
}

static int hold(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    for (;;) {
        pause();
    }
}

static int print_divisor(const char* path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct serial_struct serial;
    if (fd < 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        perror(path);
        return 1;
    }
    close(fd);
    int ports = open("/dev/port", O_RDWR);
    unsigned char lcr = 0, low = 0, high = 0, dlab = 0;
    const off_t base = (off_t)serial.port;
    if (ports < 0 || serial.port == 0 || pread(ports, &lcr, 1, base + 3) != 1) {
        perror("/dev/port");
        return 1;
    }
    dlab = (unsigned char)(lcr | 0x80); /* the divisor latch access bit */
    if (pwrite(ports, &dlab, 1, base + 3) != 1 || pread(ports, &low, 1, base) != 1 ||
        pread(ports, &high, 1, base + 1) != 1 || pwrite(ports, &lcr, 1, base + 3) != 1) {
        perror("/dev/port");
        return 1;
    }
    close(ports);
    printf("divisor %s %u base-baud=%d\n", path, (unsigned)(low | high << 8), serial.baud_base);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "--drain") == 0) {
        return drain(argv[2]);
    }
    if (argc == 4 && strcmp(argv[1], "--base-baud") == 0) {
        return set_base_baud(argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "--hold") == 0) {
        return hold(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "--raw") == 0) {
        return set_raw(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "--divisor") == 0) {
        return print_divisor(argv[2]);
    }
    for (int i = 1; i < argc; ++i) {
        int fd = open(argv[i], O_RDWR | O_NOCTTY | O_NONBLOCK);
        struct termios line;
        if (fd < 0) {
            int error = errno;
            printf("port %s open-error=%d %s\n", argv[i], error, strerror(error));
        } else if (tcgetattr(fd, &line) != 0) {
            int error = errno;
            printf("port %s tcgetattr-error=%d %s\n", argv[i], error, strerror(error));
        } else {
            char label[300];
            snprintf(label, sizeof label, "port %s", argv[i]);
            print_line_settings(stdout, label, &line);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    return 0;
}
