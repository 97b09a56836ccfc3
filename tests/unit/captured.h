// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// What a printer of the check's writes, as a string, for the tests to read.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// What `print` writes to the stream it is given.
template <typename Print> std::string captured(Print print)
{
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    print(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text); // NOLINT(cppcoreguidelines-no-malloc)
    return result;
}
