# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# Debian arm64, with Debian's cross compiler (g++-aarch64-linux-gnu).
# The tests run under qemu-user (Debian package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FCP_TRIPLET aarch64-linux-gnu)
set(FCP_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
