#!/usr/bin/python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The peer: the same scan as a user would write it with pyserial.

It follows src/scan.cpp (ports, attempts, pause, the never-cleared buffer)
and src/adapter_id.cpp (the query, one read, the six-byte comparison): a
change there is made here too.

As close to find-can-port as pyserial allows. Where it differs, pyserial
decides: it opens with O_NOCTTY, sets DTR and RTS, and flushes the input
queue on open, so a reply that was already waiting is thrown away and only
the answer to one of its own queries can be found.
"""

import os
import sys
import time

import serial

QUERY = b"\r\x4e\r\x00\x00"
REPLY = b"0x1234"


def main():
    reply = bytearray(10)
    for index in range(9):
        try:
            port = serial.Serial("/dev/ttyS%d" % index, 2000000, timeout=0, write_timeout=0)
        except serial.SerialException as error:
            port = None
            if index == 0:
                print("Error %i from open: %s" % (error.errno, os.strerror(error.errno)))
        for _ in range(3):
            if port is not None:
                try:
                    port.write(QUERY)
                except serial.SerialException:
                    pass
                got = port.read(10)
                reply[: len(got)] = got
            if reply[:6] == REPLY:
                return index
            time.sleep(0.0001)
        if port is not None:
            port.close()
    return 100


if __name__ == "__main__":
    sys.exit(main())
