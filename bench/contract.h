/* SPDX-FileCopyrightText: The find-can-port developers
 * SPDX-License-Identifier: MIT
 * The tool's fixed values as the C floor sees them: defined in contract.cpp
 * from the tool's own headers, so that they are written down only there. */
#ifndef FCP_BENCH_CONTRACT_H
#define FCP_BENCH_CONTRACT_H

#include <termios.h>

/* Room for the reply in the floor; the tool's buffer must fit in it. */
#define FCP_FLOOR_REPLY_ROOM 64

#ifdef __cplusplus
extern "C" {
#endif

extern const int FCP_PORT_COUNT;
extern const int FCP_ATTEMPTS_PER_PORT;
extern const unsigned FCP_ATTEMPT_PAUSE_US;
extern const int FCP_EXIT_NOT_FOUND;
extern const speed_t FCP_LINE_SPEED;
extern const unsigned char* const FCP_ID_QUERY;
extern const unsigned FCP_ID_QUERY_SIZE;
extern const char* const FCP_ID_REPLY;
extern const unsigned FCP_ID_REPLY_SIZE;
extern const unsigned FCP_REPLY_BUFFER_SIZE;

#ifdef __cplusplus
}
#endif

#endif
