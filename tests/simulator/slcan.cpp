// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "slcan.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace {

constexpr std::string_view TAKEN = "\r";
constexpr std::string_view REFUSED = "\a";
constexpr std::string_view IDENTIFICATION = "0x1234\r";
constexpr std::string_view VERSION = "V1013\r";
constexpr std::string_view FLAGS = "F00\r";
// The longest line: an extended frame with eight bytes.
constexpr std::size_t LONGEST = 1 + 8 + 1 + 16;

// Empty text is refused too, so a caller for whom no digits is valid must test for that first, as
// the data check in is_slcan_frame does.
bool hex_digits(std::string_view text)
{
    for (const char digit : text) {
        const bool decimal = digit >= '0' && digit <= '9';
        const bool upper = digit >= 'A' && digit <= 'F';
        const bool lower = digit >= 'a' && digit <= 'f';
        if (!decimal && !upper && !lower) {
            return false;
        }
    }
    return !text.empty();
}

// Expects text that hex_digits has accepted. Setting bit 0x20 folds upper case onto lower: 'C'
// (0x43) becomes 'c' (0x63), so both give 12.
unsigned long hex_value(std::string_view text)
{
    unsigned long value = 0;
    for (const char digit : text) {
        const int nibble = digit <= '9' ? digit - '0' : (digit | 0x20) - 'a' + 10;
        value = value * 16 + static_cast<unsigned long>(nibble);
    }
    return value;
}

} // namespace

bool is_slcan_frame(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    const char kind = text[0];
    const bool extended = kind == 'T' || kind == 'R';
    const bool remote = kind == 'r' || kind == 'R';
    if (kind != 't' && kind != 'T' && !remote) {
        return false;
    }
    const std::size_t id_digits = extended ? 8 : 3;
    // Guards the indexing below: the length digit sits right after the identifier, so a standard
    // frame needs at least 5 characters and an extended one 10.
    if (text.size() < 1 + id_digits + 1) {
        return false;
    }
    const std::string_view id = text.substr(1, id_digits);
    const char length = text[1 + id_digits];
    // The digits are checked before they are converted. The range check still matters, since three
    // digits can reach FFF and eight FFFFFFFF, both beyond what an identifier may be.
    if (!hex_digits(id) || hex_value(id) > (extended ? 0x1FFFFFFFUL : 0x7FFUL) || length < '0' || length > '8') {
        return false;
    }
    const std::string_view data = text.substr(2 + id_digits);
    const auto bytes = static_cast<std::size_t>(length - '0');
    // In "t4562CAFE" the length 2 asks for 4 characters, and CAFE fits. A remote frame may carry
    // any length from 0 to 8 but no data after it.
    return remote ? data.empty() : data.size() == 2 * bytes && (bytes == 0 || hex_digits(data));
}

// An unfinished line stays in partial_ between calls, so a command may arrive split anywhere; one
// call may also complete several lines, whose replies are joined in order.
std::string Slcan::take(std::string_view bytes)
{
    std::string replies;
    if (!powered_) {
        return replies; // a dead adapter hears nothing
    }
    for (const char byte : bytes) {
        if (byte == '\0') {
            continue; // the tail of find-can-port's query; nothing on the line
        }
        if (byte != '\r') {
            // Characters past the 26th are dropped but remembered through overflowed_; otherwise a
            // long line whose first 26 characters form a valid frame would be taken as that frame.
            if (partial_.size() < LONGEST) {
                partial_ += byte;
            } else {
                overflowed_ = true;
            }
            continue;
        }
        if (overflowed_) {
            lines_.push_back(partial_ + "...");
            replies += REFUSED;
        } else if (!partial_.empty()) {
            // Logged before it is judged, so lines() also holds the commands that are refused.
            lines_.push_back(partial_);
            replies += answer(partial_);
        }
        // An empty line ends whatever came before it and gets no answer.
        partial_.clear();
        overflowed_ = false;
    }
    return replies;
}

// The line must not be empty, as its first character is read at once; take() calls this only with
// a non-empty partial_.
std::string Slcan::answer(const std::string& line)
{
    const char command = line[0];
    // No frame is shorter than 5 characters, so testing for one first cannot swallow a one- or
    // two-character command.
    if (is_slcan_frame(line)) {
        if (!open_ || bus_off_) {
            return std::string(REFUSED);
        }
        frames_.push_back(line);
        return command == 't' || command == 'r' ? "z\r" : "Z\r";
    }
    if (line.size() == 1) {
        switch (command) {
        case 'O':
            if (open_ || bitrate_code_ < 0) {
                return std::string(REFUSED);
            }
            open_ = true;
            return std::string(TAKEN);
        // The bit rate survives a close, so O works again without a new S command.
        case 'C':
            open_ = false;
            bus_off_ = false;
            return std::string(TAKEN);
        case 'F': return std::string(open_ ? FLAGS : REFUSED);
        case 'V': return std::string(VERSION);
        case 'N': return std::string(IDENTIFICATION);
        default: return std::string(REFUSED);
        }
    }
    if (line.size() == 2 && command == 'S' && line[1] >= '0' && line[1] <= '8' && !open_) {
        bitrate_code_ = line[1] - '0';
        return std::string(TAKEN);
    }
    return std::string(REFUSED);
}

// Leaves frames_ alone: that list holds only what came up the line through answer().
std::optional<std::string> Slcan::from_bus(std::string_view frame) const
{
    if (!powered_ || !open_ || bus_off_ || !is_slcan_frame(frame)) {
        return std::nullopt;
    }
    return std::string(frame) + "\r";
}

namespace {

// An error count of a state line: 1 to 3 decimal digits, 0-999.
std::optional<unsigned> error_count(std::string_view text)
{
    // The cap of three digits keeps the count at 999 or less, which the fixed-width state line
    // relies on.
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    unsigned count = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        count = count * 10 + static_cast<unsigned>(digit - '0');
    }
    return count;
}

// The words of a command, split at single spaces.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> split;
    // Two spaces in a row yield an empty word, which changes the word count and so gets the
    // command refused. The views point into the caller's text and must not outlive it.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(' ', start);
        split.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return split;
        }
        start = end + 1;
    }
}

} // namespace

std::optional<std::string> Slcan::command(std::string_view text)
{
    const std::vector<std::string_view> word = words(text);
    // Handled ahead of the open check, since power must work on a dead or closed adapter. Both
    // directions reset the same state, even "on" when already on; the logs in lines_ and frames_
    // are kept.
    if (word.size() == 2 && word[0] == "power" && (word[1] == "off" || word[1] == "on")) {
        powered_ = word[1] == "on";
        open_ = false;
        bus_off_ = false;
        bitrate_code_ = -1;
        partial_.clear();
        overflowed_ = false;
        return std::string();
    }
    if (!powered_ || !open_) {
        return std::nullopt;
    }
    if (word.size() == 2 && word[0] == "send") {
        return from_bus(word[1]);
    }
    if (word.size() == 4 && word[0] == "state" && word[1].size() == 1 &&
        std::string_view("awpb").find(word[1][0]) != std::string_view::npos) {
        const std::optional<unsigned> rx = error_count(word[2]);
        const std::optional<unsigned> tx = error_count(word[3]);
        // Both counts must parse before bus_off_ changes, so a refused command leaves the state as
        // it was.
        if (!rx || !tx) {
            return std::nullopt;
        }
        bus_off_ = word[1][0] == 'b';
        std::array<char, 16> line{};
        // "state b 256 256" gives "sb256256" and CR: 9 characters and the terminating zero, within
        // the 16 of the buffer.
        std::snprintf(line.data(), line.size(), "s%c%03u%03u\r", word[1][0], *rx, *tx);
        return std::string(line.data());
    }
    // At most 8 errors keeps the count a single digit: "error ab" gives "e2ab" and CR.
    if (word.size() == 2 && word[0] == "error" && !word[1].empty() && word[1].size() <= 8 &&
        word[1].find_first_not_of("abBcfoOs") == std::string_view::npos) {
        return "e" + std::to_string(word[1].size()) + std::string(word[1]) + "\r";
    }
    return std::nullopt;
}
