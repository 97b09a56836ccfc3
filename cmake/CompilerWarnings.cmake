# SPDX-FileCopyrightText: The find-can-port developers
# SPDX-License-Identifier: MIT
# The one place the project's warnings are set; the presets make them errors.
set(FCP_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wcast-qual -Wformat=2 -Wnull-dereference
    -Wduplicated-cond -Wlogical-op -Wuseless-cast -Wnon-virtual-dtor)

function(fcp_warnings target)
    target_compile_options(${target} PRIVATE ${FCP_WARNINGS})
endfunction()
