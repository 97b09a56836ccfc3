// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "slcan.h"

#include <cstddef>

namespace {

// Plays the adapter's end of the line as a small state machine. take() cuts the incoming bytes
// into lines at CR, answer() judges a finished line against the open flag and the bit rate, and
// the replies are joined in line order. Frames in both directions pass the same syntax check and
// need an open channel. An unfinished line and its overflow mark are kept between calls, so input
// may be split anywhere.
constexpr std::string_view TAKEN = "\r";
constexpr std::string_view REFUSED = "\a";
constexpr std::string_view IDENTIFICATION = "0x1234\r";
constexpr std::string_view VERSION = "V1013\r";
constexpr std::string_view FLAGS = "F00\r";
// The longest line: an extended frame with eight bytes.
constexpr std::size_t LONGEST = 1 + 8 + 1 + 16;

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

unsigned long hex_value(std::string_view text)
{
    unsigned long value = 0;
    for (const char digit : text) {
        // Setting bit 0x20 folds upper case into lower: 'C' becomes 'c', 2 + 10 = 12. Other
        // characters would give nonsense, so callers check with hex_digits() first.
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
    // Kind, identifier and length digit must all be there before they are indexed below: at least
    // 5 characters for a standard frame, 10 for an extended one.
    if (text.size() < 1 + id_digits + 1) {
        return false;
    }
    const std::string_view id = text.substr(1, id_digits);
    const char length = text[1 + id_digits];
    if (!hex_digits(id) || hex_value(id) > (extended ? 0x1FFFFFFFUL : 0x7FFUL) || length < '0' || length > '8') {
        return false;
    }
    const std::string_view data = text.substr(2 + id_digits);
    const auto bytes = static_cast<std::size_t>(length - '0');
    // "t4562CAFE" has length 2 and so needs 4 data digits. Zero bytes is a case of its own because
    // hex_digits() refuses empty text. A remote frame may state a length but carries no data.
    return remote ? data.empty() : data.size() == 2 * bytes && (bytes == 0 || hex_digits(data));
}

std::string Slcan::take(std::string_view bytes)
{
    std::string replies;
    for (const char byte : bytes) {
        if (byte == '\0') {
            continue; // the tail of find-can-port's query; nothing on the line
        }
        if (byte != '\r') {
            if (partial_.size() < LONGEST) {
                partial_ += byte;
            } else {
                overflowed_ = true;
            }
            continue;
        }
        if (overflowed_) {
            // The record keeps the first 26 characters and marks the cut; answer() never sees the
            // line.
            lines_.push_back(partial_ + "...");
            replies += REFUSED;
        } else if (!partial_.empty()) {
            lines_.push_back(partial_);
            replies += answer(partial_);
        }
        // An empty line ends whatever came before it and gets no answer.
        partial_.clear();
        overflowed_ = false;
    }
    return replies;
}

std::string Slcan::answer(const std::string& line)
{
    // Needs a non-empty line, which take() ensures.
    const char command = line[0];
    if (is_slcan_frame(line)) {
        if (!open_) {
            return std::string(REFUSED);
        }
        frames_.push_back(line);
        return command == 't' || command == 'r' ? "z\r" : "Z\r";
    }
    if (line.size() == 1) {
        switch (command) {
        case 'O':
            // Closing keeps the bit rate, so O after C works without another S.
            if (open_ || bitrate_code_ < 0) {
                return std::string(REFUSED);
            }
            open_ = true;
            return std::string(TAKEN);
        case 'C': open_ = false; return std::string(TAKEN);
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

std::optional<std::string> Slcan::from_bus(std::string_view frame) const
{
    if (!open_ || !is_slcan_frame(frame)) {
        return std::nullopt;
    }
    return std::string(frame) + "\r";
}
