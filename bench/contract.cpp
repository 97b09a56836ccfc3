// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "contract.h"

#include "adapter_id.h"
#include "scan.h"
#include "serial_line.h"

// Defines the tool's scan values under C names, and stops the build if its reply buffer outgrows
// the floor's 64 bytes.
static_assert(REPLY_BUFFER_SIZE <= FCP_FLOOR_REPLY_ROOM);

// A const is internal to its C++ file by default; the extern declarations in contract.h are what
// let C code link to these.
const int FCP_PORT_COUNT = PORT_COUNT;
const int FCP_ATTEMPTS_PER_PORT = ATTEMPTS_PER_PORT;
const unsigned FCP_ATTEMPT_PAUSE_US = ATTEMPT_PAUSE_US;
const int FCP_EXIT_NOT_FOUND = EXIT_NOT_FOUND;
const speed_t FCP_LINE_SPEED = LINE_SPEED;
const unsigned char* const FCP_ID_QUERY = ID_QUERY.data();
const unsigned FCP_ID_QUERY_SIZE = ID_QUERY.size();
const char* const FCP_ID_REPLY = ID_REPLY.data();
const unsigned FCP_ID_REPLY_SIZE = ID_REPLY.size();
const unsigned FCP_REPLY_BUFFER_SIZE = REPLY_BUFFER_SIZE;
