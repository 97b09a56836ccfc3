# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# Debian i386, with Debian's cross compiler (g++-i686-linux-gnu).
# This kernel runs 32-bit x86 programs, so the tests run natively.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FCP_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
