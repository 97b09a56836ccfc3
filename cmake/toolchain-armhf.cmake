# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# Debian armhf, with Debian's cross compiler (g++-arm-linux-gnueabihf).
# The tests run under qemu-user (Debian package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(FCP_TRIPLET arm-linux-gnueabihf)
set(FCP_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
