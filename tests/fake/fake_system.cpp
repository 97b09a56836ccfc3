// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "fake_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/types.h>

namespace {

// The one installed fake; the wrappers below have no other way to find it.
FakeSystem* installed = nullptr;

// Spells out only the flag pair open_port uses and gives the rest in octal, so a changed flag
// shows as a different line: plain O_RDWR, which is 2 on Linux, gives "flags=02".
std::string flag_names(int flags)
{
    if (flags == (O_RDWR | O_NONBLOCK)) {
        return "O_RDWR|O_NONBLOCK";
    }
    char text[32];
    std::snprintf(text, sizeof text, "flags=%#o", static_cast<unsigned>(flags));
    return text;
}

// Each byte brings its own leading space, so the text can be appended straight to a port's name:
// the five query bytes give " 0d 4e 0d 00 00".
std::string hex(const void* buffer, unsigned long count)
{
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (unsigned long i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, " %02x", bytes[i]);
        text += byte;
    }
    return text;
}

} // namespace

// Keep to one FakeSystem at a time: a second would take over the calls, and destroying either
// would send later calls to the C library.
FakeSystem::FakeSystem() { installed = this; }
FakeSystem::~FakeSystem() { installed = nullptr; }

// Falls back to the number for a descriptor that is not open, which is how -1, or one already
// closed, appears in the record.
std::string FakeSystem::name(int descriptor) const
{
    const auto found = open_.find(descriptor);
    return found == open_.end() ? std::to_string(descriptor) : found->second.path;
}

// The pointer leads into the test's own `ports` entry, so a change made there also takes effect on
// a port already open. Null means the descriptor is not open, which the callers turn into EBADF.
FakePort* FakeSystem::port(int descriptor)
{
    const auto found = open_.find(descriptor);
    return found == open_.end() ? nullptr : &ports.at(found->second.path);
}

int FakeSystem::open(const char* path, int flags)
{
    std::string line = std::string("open ") + path + " " + flag_names(flags);
    opened.push_back(line.substr(5));
    const auto found = ports.find(path);
    const int error = found == ports.end() ? ENOENT : found->second.open_error;
    if (error != 0) {
        calls.push_back(line + " -> " + std::strerror(error));
        // Set after the record is built, because strerror and the allocations could change errno,
        // and scan_ports prints it.
        errno = error;
        return -1;
    }
    calls.push_back(line);
    // Numbers count up and are not reused, so a descriptor used after its close cannot be taken
    // for a port opened later.
    const int descriptor = next_descriptor_++;
    open_[descriptor] = Open{path};
    most_open_at_once = std::max(most_open_at_once, static_cast<int>(open_.size()));
    return descriptor;
}

int FakeSystem::close(int descriptor)
{
    // Recorded before the erase, since afterwards name() would no longer find the path.
    calls.push_back("close " + name(descriptor));
    if (open_.erase(descriptor) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

long FakeSystem::read(int descriptor, void* buffer, unsigned long count)
{
    calls.push_back("read " + name(descriptor) + " " + std::to_string(count));
    FakePort* target = port(descriptor);
    if (target == nullptr) {
        errno = EBADF;
        return -1;
    }
    // The count belongs to this open, not to the port, so closing and reopening a path plays its
    // `reads` from the start again. The null check above means operator[] finds an existing entry
    // here and does not create one.
    const std::size_t done = open_[descriptor].reads_done++;
    const std::string arrived = done < target->reads.size() ? target->reads[done] : "";
    if (arrived.empty()) {
        errno = EAGAIN;
        return -1;
    }
    // Bytes beyond count are lost, not kept for the next read: a 12-byte entry read with count 10
    // gives 10 bytes, and the next read moves on to the next entry.
    const std::size_t size = std::min<std::size_t>(arrived.size(), count);
    std::memcpy(buffer, arrived.data(), size);
    return static_cast<long>(size);
}

long FakeSystem::write(int descriptor, const void* buffer, unsigned long count)
{
    calls.push_back("write " + name(descriptor) + hex(buffer, count));
    if (port(descriptor) == nullptr) {
        errno = EBADF;
        return -1;
    }
    return static_cast<long>(count);
}

int FakeSystem::tcgetattr(int descriptor, termios* settings)
{
    calls.push_back("tcgetattr " + name(descriptor));
    FakePort* target = port(descriptor);
    if (target == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (!target->settings_readable) {
        errno = EIO;
        return -1;
    }
    *settings = target->settings;
    return 0;
}

int FakeSystem::tcsetattr(int descriptor, int when, const termios* settings)
{
    calls.push_back("tcsetattr " + name(descriptor) + (when == TCSANOW ? " TCSANOW" : " when=" + std::to_string(when)));
    FakePort* target = port(descriptor);
    if (target == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Reached only for an open descriptor, so a refused call shows in `calls` but leaves nothing
    // in `applied`.
    applied.push_back(*settings);
    target->settings = *settings;
    return 0;
}

// Returns at once, so a scan against the fake spends no time in its pauses.
int FakeSystem::usleep(unsigned microseconds)
{
    calls.push_back("usleep " + std::to_string(microseconds));
    return 0;
}

// The wrappers the linker puts in place of the C library's calls. The
// fortified and 64-bit names are wrapped too, so no build flag can route a
// call around the fake.
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_close(int descriptor);
ssize_t __real_read(int descriptor, void* buffer, size_t count);
ssize_t __real___read_chk(int descriptor, void* buffer, size_t count, size_t size);
ssize_t __real_write(int descriptor, const void* buffer, size_t count);
int __real_tcgetattr(int descriptor, termios* settings);
int __real_tcsetattr(int descriptor, int when, const termios* settings);
int __real_usleep(useconds_t microseconds);

// Takes a va_list because only the variadic wrappers themselves can start one. The fake is asked
// first, so the /dev/ttyS guard matters only when none is installed.
static int open_through(int (*real)(const char*, int, ...), const char* path, int flags, va_list modes)
{
    if (installed != nullptr) {
        return installed->open(path, flags);
    }
    if (std::string_view(path).starts_with("/dev/ttyS")) {
        std::fprintf(stderr, "test tried to open the real %s; aborting\n", path);
        std::abort();
    }
    const auto mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(modes, mode_t) : mode_t{0};
    return real(path, flags, mode);
}

int __wrap_open(const char* path, int flags, ...)
{
    va_list modes;
    va_start(modes, flags);
    const int result = open_through(__real_open, path, flags, modes);
    va_end(modes);
    return result;
}

int __wrap_open64(const char* path, int flags, ...)
{
    va_list modes;
    va_start(modes, flags);
    const int result = open_through(__real_open64, path, flags, modes);
    va_end(modes);
    return result;
}

int __wrap___open_2(const char* path, int flags)
{
    if (installed != nullptr) {
        return installed->open(path, flags);
    }
    return __wrap_open(path, flags); // the same guard, then the C library
}

// While a fake is installed, a descriptor it did not hand out gets EBADF here and stays open in
// the real system.
int __wrap_close(int descriptor)
{
    return installed != nullptr ? installed->close(descriptor) : __real_close(descriptor);
}

ssize_t __wrap_read(int descriptor, void* buffer, size_t count)
{
    return installed != nullptr ? installed->read(descriptor, buffer, count) : __real_read(descriptor, buffer, count);
}

// size is the buffer size the fortified call checks against; the fake ignores it and limits the
// copy by count alone.
ssize_t __wrap___read_chk(int descriptor, void* buffer, size_t count, size_t size)
{
    return installed != nullptr ? installed->read(descriptor, buffer, count)
                                : __real___read_chk(descriptor, buffer, count, size);
}

ssize_t __wrap_write(int descriptor, const void* buffer, size_t count)
{
    return installed != nullptr ? installed->write(descriptor, buffer, count) : __real_write(descriptor, buffer, count);
}

int __wrap_tcgetattr(int descriptor, termios* settings)
{
    return installed != nullptr ? installed->tcgetattr(descriptor, settings) : __real_tcgetattr(descriptor, settings);
}

int __wrap_tcsetattr(int descriptor, int when, const termios* settings)
{
    return installed != nullptr ? installed->tcsetattr(descriptor, when, settings)
                                : __real_tcsetattr(descriptor, when, settings);
}

int __wrap_usleep(useconds_t microseconds)
{
    return installed != nullptr ? installed->usleep(microseconds) : __real_usleep(microseconds);
}
}
