# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# What every static musl build shares: clang++ for the target FCP_MUSL_TRIPLET,
# with Debian's musl-dev headers and libc.a for that target (multiarch
# musl-dev:<arch> for the foreign ones) and the libc++ headers of
# libc++-14-dev. The tool needs nothing of the C++ runtime (no exceptions, no
# iostreams, no allocation), so it links against libc.a alone; the tests and
# the project's tools, which do need a runtime, are not built here
# (FCP_CXX_RUNTIME OFF). Each toolchain-<arch>-musl.cmake sets the triplet
# Debian's folders are named for (FCP_MUSL_TRIPLET), the processor, clang's
# target where it says more than the triplet (FCP_MUSL_TARGET), the binutils
# that link and strip for it (FCP_BINUTILS_PREFIX) and, for a foreign target,
# the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
if(NOT FCP_MUSL_TARGET)
    set(FCP_MUSL_TARGET ${FCP_MUSL_TRIPLET})
endif()
set(CMAKE_C_COMPILER_TARGET ${FCP_MUSL_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${FCP_MUSL_TARGET})
# Clang's own strip cannot rewrite every static binary; binutils' can.
set(CMAKE_STRIP /usr/bin/${FCP_BINUTILS_PREFIX}strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY /usr/bin/${FCP_BINUTILS_PREFIX}objcopy CACHE FILEPATH "")

set(musl_lib /usr/lib/${FCP_MUSL_TRIPLET})
set(musl_include /usr/include/${FCP_MUSL_TRIPLET})
set(CMAKE_C_FLAGS_INIT "-nostdlibinc -isystem ${musl_include}")
# No C++ runtime, so no exceptions and no unwind tables to serve them.
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem /usr/lib/llvm-14/include/c++/v1 -nostdlibinc -isystem ${musl_include} \
-fno-exceptions -fno-rtti -fno-unwind-tables -fno-asynchronous-unwind-tables")
# musl's start files around the objects, its libc.a after them, then the
# compiler's helper routines that libc.a calls (128-bit long double
# arithmetic on aarch64), from the GNU cross compiler of the same target.
# The include flags above reach the link line too, where they mean nothing.
execute_process(COMMAND /usr/bin/${FCP_BINUTILS_PREFIX}gcc -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wno-unused-command-line-argument -static -nostdlib \
--ld-path=/usr/bin/${FCP_BINUTILS_PREFIX}ld ${musl_lib}/crt1.o ${musl_lib}/crti.o")
set(libraries "-L${musl_lib} -Wl,--start-group -lc ${libgcc} -Wl,--end-group ${musl_lib}/crtn.o")
set(CMAKE_C_STANDARD_LIBRARIES ${libraries})
set(CMAKE_CXX_STANDARD_LIBRARIES ${libraries})

set(FCP_CXX_RUNTIME OFF CACHE BOOL "")
set(FCP_LIBC musl CACHE STRING "")
if(FCP_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FCP_EMULATOR})
endif()
