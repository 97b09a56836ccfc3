// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// Reading what others wrote: files under /sys, /proc, /run and /etc.
//
// Any local user can put a FIFO, a symbolic link to a device or a file with
// one endless line in /run/lock, and name a process with escape sequences;
// root's own settings can make the kernel print a negative clock. So every
// file is opened with O_NONBLOCK (a FIFO cannot hang the open), O_NOFOLLOW (a
// link to a tty is not followed into the device) and O_CLOEXEC, and is read
// only once fstat(2) says it is a regular file. Lines are read whole, however
// long. Numbers are parsed with their range; what cannot be read says why,
// and is never taken for 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include <dirent.h>
#include <sys/types.h>

// Why a value could not be had.
enum class Trouble : std::uint8_t {
    none,
    missing,    // no such file
    denied,     // not readable by the caller
    link,       // a symbolic link, not followed
    not_a_file, // a FIFO, a device, a directory, a socket
    too_long,   // more than the value can be
    malformed,  // not the number or text it should be
    failed,     // another error of the system
};

// "a symbolic link, not followed", for the report.
const char* trouble_text(Trouble trouble);

// A path under one of the check's roots; too long a path names nothing.
using Path = std::array<char, 4096>;
[[gnu::format(printf, 1, 2)]] Path path_of(const char* format, ...);

// A regular file opened for reading, or why not. Closed when it goes.
class File {
public:
    explicit File(const char* path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&&) = delete;
    File& operator=(File&&) = delete;

    [[nodiscard]] Trouble trouble() const { return trouble_; }
    [[nodiscard]] int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
    Trouble trouble_ = Trouble::none;
};

// A small file, such as a sysfs attribute, read whole into `buffer`; a file
// that does not fit is too_long. `text` is what was read, its last newline
// taken off.
Trouble read_small(const char* path, std::span<char> buffer, std::string_view& text);

// Each line of a regular file, however long, without its newline.
class Lines {
public:
    explicit Lines(const char* path);
    ~Lines();
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    Lines(Lines&&) = delete;
    Lines& operator=(Lines&&) = delete;

    [[nodiscard]] Trouble trouble() const { return trouble_; }
    // False at the end of the file or on an error.
    bool next(std::string_view& line);

private:
    std::FILE* stream_ = nullptr;
    char* line_ = nullptr;
    std::size_t capacity_ = 0;
    Trouble trouble_ = Trouble::none;
};

// A decimal number from `minimum` to `maximum`, the whole of `text` (a sign
// only where `minimum` is negative): false for anything else, out of range
// included.
bool parse_number(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& number);

// `text` without the blanks and newlines around it.
std::string_view trimmed(std::string_view text);

// Field `field` (from 0) of a colon-separated line, or nothing when the line
// has fewer fields.
bool field_of(std::string_view line, int field, std::string_view& value);

// A short text taken from a file, kept whole up to its size; `cut` says that
// it was longer.
struct Text {
    static constexpr std::size_t CAPACITY = 256;
    std::array<char, CAPACITY + 1> bytes{}; // and a terminating zero, for paths
    std::size_t size = 0;
    bool cut = false;

    void assign(std::string_view from);
    [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
    [[nodiscard]] const char* c_str() const { return bytes.data(); }
    [[nodiscard]] bool empty() const { return size == 0 && !cut; }
};

// A number read from a file (a sysfs attribute), or why it could not be.
struct Reading {
    std::int64_t value = 0;
    Trouble trouble = Trouble::missing;
    [[nodiscard]] bool known() const { return trouble == Trouble::none; }
};
// The whole of a small file as a number from `minimum` to `maximum`.
Reading read_number(const char* path, std::int64_t minimum, std::int64_t maximum);

// A directory opened as such, not through a link in its last part; nullptr,
// with errno, where it cannot be.
DIR* open_directory(const char* path);

// A device number as the kernel writes it, "188:0".
bool parse_device_number(std::string_view text, dev_t& device);

// The last part of a path, what a link in sysfs names: "ttyS4" of
// "../../devices/platform/serial8250/tty/ttyS4".
std::string_view last_name(std::string_view path);
