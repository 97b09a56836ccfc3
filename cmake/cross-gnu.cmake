# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# What every cross build with Debian's GNU cross compilers shares; each
# toolchain-<arch>.cmake sets FCP_TRIPLET (and FCP_EMULATOR where this
# machine cannot run the target's programs) and includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FCP_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FCP_TRIPLET}-g++)

# Libraries and headers from the target's folder only; programs (python3,
# dpkg-architecture) from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${FCP_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test programs are static too, so they run without the target's
# dynamic loader on this machine (natively for i386, or under qemu-user).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Foreign programs run only through their emulator, named here; the
# machine has no binfmt handler for them.
if(FCP_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${FCP_EMULATOR})
endif()
