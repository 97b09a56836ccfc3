// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// find-can-port: the exit status is the index of the serial port the CAN
// adapter answered on (0 for /dev/ttyS0 ... 8 for /dev/ttyS8), or 100.
#include "scan.h"

int main(int /*argc*/, char** /*argv*/) // arguments are ignored
{
    return scan_ports();
}
