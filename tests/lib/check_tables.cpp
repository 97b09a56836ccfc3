// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// Writes the check's tables of codes and words (check/verdict.h) as one JSON
// document, for the tests in Python (check_tables.py): the words a report
// gives each verdict come from the check's own table, compiled, and never
// from a second copy.
//
//     check-tables OUT.json
//
// {"VERDICTS": {"can": "the adapter can be found here", ...}, "UNSEEN": {...}}
#include "verdict.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace {

// The words are plain ASCII; a quote, a backslash or a control byte would
// still be written as JSON has it.
void string(std::FILE* out, std::string_view text)
{
    std::fputc('"', out);
    for (const char byte : text) {
        if (byte == '"' || byte == '\\') {
            std::fprintf(out, "\\%c", byte);
        } else if (static_cast<unsigned char>(byte) < 0x20) {
            std::fprintf(out, "\\u%04x", static_cast<unsigned>(byte));
        } else {
            std::fputc(byte, out);
        }
    }
    std::fputc('"', out);
}

// One table as "NAME": {code: words, ...}, in the table's order.
template <typename Row, std::size_t N> void table(std::FILE* out, std::string_view name, const std::array<Row, N>& rows)
{
    string(out, name);
    std::fputs(": {", out);
    for (const Row& row : rows) {
        std::fputs(&row == rows.data() ? "" : ", ", out);
        string(out, row.code);
        std::fputs(": ", out);
        string(out, row.words);
    }
    std::fputs("}", out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: check-tables OUT.json\n", stderr);
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs("{", out);
    table(out, "VERDICTS", VERDICTS);
    std::fputs(",\n ", out);
    table(out, "UNSEEN", UNSEEN);
    std::fputs("}\n", out);
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
