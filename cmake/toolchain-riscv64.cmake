# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# Debian riscv64, with Debian's cross compiler (g++-riscv64-linux-gnu).
# The tests run under qemu-user (Debian package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(FCP_TRIPLET riscv64-linux-gnu)
set(FCP_EMULATOR qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-gnu.cmake)
