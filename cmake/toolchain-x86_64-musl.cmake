# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# x86_64, static against musl (Debian package musl-dev).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FCP_MUSL_TRIPLET x86_64-linux-musl)
set(FCP_BINUTILS_PREFIX "")
include(${CMAKE_CURRENT_LIST_DIR}/musl-clang.cmake)
