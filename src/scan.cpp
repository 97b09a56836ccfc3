// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "scan.h"

#include "adapter_id.h"
#include "serial_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

int scan_ports()
{
    // One buffer for the whole run, zero-filled here and never cleared.
    ReplyBuffer reply{};

    for (int index = 0; index < PORT_COUNT; ++index) {
        const int port = open_port(index);
        if (port < 0 && index == 0) {
            const int error = errno;
            std::printf("Error %i from open: %s\n", error, std::strerror(error));
        }
        // A port that failed to open still gets its attempts; they do nothing.
        for (int attempt = 0; attempt < ATTEMPTS_PER_PORT; ++attempt) {
            setup_line(port);
            if (exchange_id(port, reply)) {
                return index; // the port stays open until the process ends
            }
            usleep(ATTEMPT_PAUSE_US);
        }
        close(port);
    }
    return EXIT_NOT_FOUND;
}
