# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# armhf (ARMv7, hard float), static against musl (Debian package musl-dev:armhf, multiarch).
# The tests run under qemu-user (Debian package qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(FCP_MUSL_TRIPLET arm-linux-musleabihf)
set(FCP_BINUTILS_PREFIX "arm-linux-gnueabihf-")
set(FCP_MUSL_TARGET armv7a-linux-musleabihf) # ARMv7-A with VFP, as Debian armhf
set(FCP_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/musl-clang.cmake)
