// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The adapter's side of the serial-line CAN protocol, as slcand and the
// kernel's slcan driver speak it: ASCII lines ended by CR, one command or
// frame each. The adapter answers each command with CR when it took it and
// BEL when it did not; a frame it sends to the bus is acknowledged with
// "z" (standard) or "Z" (extended) and CR. The kernel ends a line it reads
// at CR or BEL and takes only those beginning with t, T, r or R (and the
// status and error lines), so the acknowledgements reach it as empty or
// ignored lines.
//
//   O      open the channel (only once a bit rate is set, and not twice)
//   C      close it (always taken)
//   S0-S8  the bit rate, 10k 20k 50k 100k 125k 250k 500k 800k 1M (closed only)
//   F      the status flags, "F00" (open only)
//   V      the version, "V1013"
//   N      the identification, "0x1234": find-can-port's query (CR N CR NUL
//          NUL) is an empty line, this command and two NULs, which are
//          dropped, so the adapter answers it as a line of the protocol
//   tIIILDD...        a standard frame: 3 hex digits of identifier (up to
//                     7FF), the length 0-8, two hex digits a byte
//   TIIIIIIIILDD...   an extended one (identifier up to 1FFFFFFF)
//   rIIIL, RIIIIIIIIL remote frames: no data
// A frame is taken only while the channel is open. Anything else gets BEL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Slcan {
public:
    // Takes in bytes from the line, in any pieces; returns what the adapter
    // sends back for the lines they complete.
    std::string take(std::string_view bytes);

    // A frame the adapter received from the bus, to pass up the line (its
    // text without the CR, such as "t4562CAFE"): the bytes to send, or
    // nothing when it is not a frame or the channel is closed.
    std::optional<std::string> from_bus(std::string_view frame) const;

    bool is_open() const { return open_; }
    int bitrate_code() const { return bitrate_code_; }                 // -1: none set
    const std::vector<std::string>& lines() const { return lines_; }   // every line, in order
    const std::vector<std::string>& frames() const { return frames_; } // the frames taken

private:
    std::string answer(const std::string& line);

    std::string partial_;
    bool overflowed_ = false;
    bool open_ = false;
    int bitrate_code_ = -1;
    std::vector<std::string> lines_;
    std::vector<std::string> frames_;
};

// Whether `text` is a frame line (t, T, r or R, without its CR).
bool is_slcan_frame(std::string_view text);
