# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# What the compiler builds for, found once: FCP_TARGET_TRIPLET (GNU terms,
# without a vendor: aarch64-linux-gnu) and FCP_DEB_ARCH (Debian's: arm64;
# empty where Debian has no package for it, such as a musl build).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE FCP_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE)
# Clang names a vendor (x86_64-pc-linux-gnu) where dpkg wants none.
string(REGEX REPLACE "^([^-]+)-(pc|unknown)-" "\\1-" FCP_TARGET_TRIPLET "${FCP_TARGET_TRIPLET}")
execute_process(COMMAND dpkg-architecture -t ${FCP_TARGET_TRIPLET} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE FCP_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(FCP_LIBC STREQUAL "musl")
    set(FCP_DEB_ARCH "") # Debian's packages are built against glibc; musl builds ship as tarballs
endif()
