#!/usr/bin/python3
# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
"""The peer: the same scan as a user would write it with pyserial.

    python3 bench/peer.py PORT_COUNT SPEED ATTEMPTS PAUSE_US QUERY_HEX MATCH BUFFER_SIZE NOT_FOUND

It follows src/scan.cpp (ports, attempts, pause, the never-cleared buffer)
and src/adapter_id.cpp (the query, one read, the comparison): a change there
is made here too. Its fixed values are handed to it by the benchmark, from
tests/lib/expected.py, so that starting it costs no more than a user's script.

As close to find-can-port as pyserial allows. Where it differs, pyserial
decides: it opens with O_NOCTTY, sets DTR and RTS, and flushes the input
queue on open, so a reply that was already waiting is thrown away and only
the answer to one of its own queries can be found.
"""

import os
import sys
import time

import serial


def main(port_count, speed, attempts, pause_us, query, match, buffer_size, not_found):
    reply = bytearray(buffer_size)
    for index in range(port_count):
        try:
            port = serial.Serial("/dev/ttyS%d" % index, speed, timeout=0, write_timeout=0)
        except serial.SerialException as error:
            port = None
            if index == 0:
                print("Error %i from open: %s" % (error.errno, os.strerror(error.errno)))
        for _ in range(attempts):
            if port is not None:
                try:
                    port.write(query)
                except serial.SerialException:
                    pass
                got = port.read(buffer_size)
                reply[: len(got)] = got
            if reply[: len(match)] == match:
                return index
            time.sleep(pause_us / 1e6)
        if port is not None:
            port.close()
    return not_found


if __name__ == "__main__":
    count, baud, tries, pause, query_hex, wanted, size, missing = sys.argv[1:9]
    sys.exit(main(int(count), int(baud), int(tries), int(pause), bytes.fromhex(query_hex), wanted.encode(),
                  int(size), int(missing)))
