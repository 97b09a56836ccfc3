// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "input.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Opens and reads files that others may have written, and turns their text into checked values.
// File opens a path, checks its type and turns errno into a Trouble; read_small and Lines both
// start from it, one filling a caller's buffer, the other handing out lines through a stdio
// stream. The parsing functions then work on the views these give. Such a view points into the
// caller's buffer or getline's, so it must be used or copied before that buffer is filled again.
Trouble trouble_of(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return Trouble::missing;
    case EACCES:
    case EPERM: return Trouble::denied;
    case ELOOP: return Trouble::link;
    case ENAMETOOLONG: return Trouble::too_long;
    default: return Trouble::failed;
    }
}

} // namespace

const char* trouble_text(Trouble trouble)
{
    switch (trouble) {
    case Trouble::none: return "read";
    case Trouble::missing: return "missing";
    case Trouble::denied: return "not readable by you";
    case Trouble::link: return "a symbolic link, not followed";
    case Trouble::not_a_file: return "not a regular file, not read";
    case Trouble::too_long: return "too long";
    case Trouble::malformed: return "malformed";
    case Trouble::failed: return "unreadable";
    }
    // Reached only by a value outside the enum. The switch has no default, so that a compiler can
    // warn of an enumerator without a text.
    return "unreadable";
}

Path path_of(const char* format, ...) // NOLINT(cert-dcl50-cpp): printf-style, checked by the compiler
{
    Path path{};
    va_list arguments{};
    va_start(arguments, format);
    const int size = std::vsnprintf(path.data(), path.size(), format, arguments); // NOLINT
    va_end(arguments);
    // vsnprintf returns the length it wanted, so 4096 or more means the path was cut. A cut path
    // could name another file, so an empty one is returned, which File reports as too_long.
    if (size < 0 || static_cast<std::size_t>(size) >= path.size()) {
        path[0] = '\0';
    }
    return path;
}

File::File(const char* path)
{
    if (path[0] == '\0') {
        trouble_ = Trouble::too_long;
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    descriptor_ = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (descriptor_ < 0) {
        trouble_ = trouble_of(errno);
        return;
    }
    struct stat status {};
    // Asked of the open descriptor, not of the path, so the file checked is the very one read
    // later, even if the path is replaced meanwhile.
    if (fstat(descriptor_, &status) != 0) {
        trouble_ = Trouble::failed;
    } else if (!S_ISREG(status.st_mode)) {
        trouble_ = Trouble::not_a_file;
    }
    if (trouble_ != Trouble::none) {
        close(descriptor_);
        // The destructor closes any descriptor from 0 up; -1 keeps it from closing this number a
        // second time.
        descriptor_ = -1;
    }
}

File::~File()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

Trouble read_small(const char* path, std::span<char> buffer, std::string_view& text)
{
    text = {};
    const File file(path);
    if (file.trouble() != Trouble::none) {
        return file.trouble();
    }
    std::size_t size = 0;
    for (;;) {
        // A file that just fills the buffer is too_long as well: its end shows only in a read that
        // returns 0, which needs a free byte to ask for. A 32-byte buffer thus takes 31 bytes at
        // most, newline included.
        if (size == buffer.size()) {
            return Trouble::too_long;
        }
        const ssize_t got = read(file.descriptor(), buffer.data() + size, buffer.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Trouble::failed;
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    text = std::string_view(buffer.data(), size);
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return Trouble::none;
}

Lines::Lines(const char* path)
{
    File file(path);
    trouble_ = file.trouble();
    if (trouble_ != Trouble::none) {
        return;
    }
    // The stream takes the descriptor over; dup keeps File's own to close.
    const int descriptor = fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0); // NOLINT(cppcoreguidelines-pro-type-vararg)
    stream_ = descriptor < 0 ? nullptr : fdopen(descriptor, "r");
    if (stream_ == nullptr) {
        // fdopen took nothing over when it failed, so the duplicate must be closed here.
        if (descriptor >= 0) {
            close(descriptor);
        }
        trouble_ = Trouble::failed;
    }
}

Lines::~Lines()
{
    std::free(line_); // NOLINT(cppcoreguidelines-no-malloc): getline's own buffer
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
}

bool Lines::next(std::string_view& line)
{
    if (stream_ == nullptr) {
        return false;
    }
    // getline reuses and may move line_, so the view from the previous call no longer holds after
    // this one.
    const ssize_t size = getline(&line_, &capacity_, stream_);
    if (size < 0) {
        // getline gives -1 both at the end of the file and on a read error. The caller tells them
        // apart by trouble() once next() has returned false.
        if (std::ferror(stream_) != 0) {
            trouble_ = Trouble::failed;
        }
        return false;
    }
    line = std::string_view(line_, static_cast<std::size_t>(size));
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    return true;
}

bool parse_number(std::string_view text, std::int64_t minimum, std::int64_t maximum, std::int64_t& number)
{
    // from_chars takes digits and a leading '-', no '+' and no blanks; the
    // '-' only where the range has negative numbers.
    if (text.empty() || (text.front() == '-' && minimum >= 0)) {
        return false;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must reach the end of the text: "12abc" gives 12 but stops at 'a' and is refused.
    // On any failure `number` keeps what it had.
    if (error != std::errc{} || end != text.data() + text.size() || value < minimum || value > maximum) {
        return false;
    }
    number = value;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // For " ab\n" the first kept character is at 1 and the last at 2, so the length is 2 - 1 + 1 =
    // 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool field_of(std::string_view line, int field, std::string_view& value)
{
    // Each round drops one field with its colon: for field 2 of "root:x:0:0", "root:" and "x:" go
    // and "0" is returned. An empty field still counts as found.
    for (; field > 0; --field) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        line.remove_prefix(colon + 1);
    }
    value = line.substr(0, line.find(':'));
    return true;
}

void Text::assign(std::string_view from)
{
    size = std::min(from.size(), CAPACITY);
    cut = from.size() > CAPACITY;
    // An empty view may hold a null pointer, which memcpy must not be given even for no bytes.
    if (size > 0) {
        std::memcpy(bytes.data(), from.data(), size);
    }
    bytes.at(size) = '\0';
}

Reading read_number(const char* path, std::int64_t minimum, std::int64_t maximum)
{
    std::array<char, 32> buffer{};
    std::string_view text;
    Reading reading;
    reading.trouble = read_small(path, buffer, text);
    // An empty file reads without trouble but is no number, so it becomes malformed, with the
    // value still 0. Callers must ask known() before using the value.
    if (reading.trouble == Trouble::none && !parse_number(text, minimum, maximum, reading.value)) {
        reading.trouble = Trouble::malformed;
    }
    return reading;
}

DIR* open_directory(const char* path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
    const int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return nullptr;
    }
    DIR* directory = fdopendir(descriptor);
    if (directory == nullptr) {
        // close may change errno, and the caller is promised the error of fdopendir.
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return directory;
}

bool parse_device_number(std::string_view text, dev_t& device)
{
    const std::size_t colon = text.find(':');
    std::int64_t major_number = 0;
    std::int64_t minor_number = 0;
    // The UINT_MAX limits make the casts below lossless. A second colon stays in the minor's text
    // and is refused there as no digit.
    if (colon == std::string_view::npos || !parse_number(text.substr(0, colon), 0, UINT_MAX, major_number) ||
        !parse_number(text.substr(colon + 1), 0, UINT_MAX, minor_number)) {
        return false;
    }
    device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
    return true;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned. A path
// that ends in a slash gives an empty name.
std::string_view last_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }
