# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# aarch64, static against musl (Debian package musl-dev:arm64, multiarch).
# The tests run under qemu-user (Debian package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FCP_MUSL_TRIPLET aarch64-linux-musl)
set(FCP_BINUTILS_PREFIX "aarch64-linux-gnu-")
set(FCP_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/musl-clang.cmake)
