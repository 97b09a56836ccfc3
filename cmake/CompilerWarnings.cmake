# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
#
# The one place the project's warnings are set; the dev, sanitizer and CI
# builds make them errors. Flags one compiler or language lacks are given
# only where they exist, so GCC and Clang both build warning-free.
set(FCP_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wcast-qual -Wformat=2 -Wnull-dereference
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>
    $<$<COMPILE_LANG_AND_ID:C,GNU>:-Wduplicated-cond -Wlogical-op>
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wduplicated-cond -Wlogical-op -Wuseless-cast>)

function(fcp_warnings target)
    target_compile_options(${target} PRIVATE ${FCP_WARNINGS})
endfunction()
