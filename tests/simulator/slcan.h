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
//
// The bus side, commands the adapter is given (adapter-sim takes them on its
// standard input), each bringing a line up to the kernel while the channel
// is open, in the forms the kernel's slcan driver parses (Linux 6.0 and
// later, drivers/net/can/slcan/slcan-core.c):
//   send FRAME         the frame, as above ("send t4562CAFE")
//   state S RX TX      "sSRRRTTT": the controller's state S, one of a
//                      (error-active), w (warning), p (passive), b
//                      (bus-off), and its receive and transmit error counts
//                      0-999, three decimal digits each ("state b 256 256":
//                      "sb256256"). The driver takes a state line of 8
//                      characters or more, and only a state other than the
//                      one it holds; on b it marks the interface bus-off
//                      and turns its carrier off, for good (nothing in the
//                      driver restarts it)
//   error E...         "eNE...": N errors (1-8), each one of a (ACK), b (bit
//                      0), B (bit 1), c (CRC), f (form), o (receive
//                      overrun), O (transmit overrun), s (stuff); counted
//                      in the interface's rx_errors, tx_errors and
//                      rx_over_errors. The driver ignores every line shorter
//                      than 5 characters, so it drops an error frame of one
//                      or two errors ("e1a")
//   power off          the adapter loses its power: it hears and sends
//                      nothing, and forgets its channel and bit rate
//   power on           it has its power again: answering, its channel
//                      closed and no bit rate set, as after a power cycle
// Once bus-off, the adapter takes no frame either way until its channel is
// closed (C), which resets the controller; "state a ..." brings it back too.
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

    // One command of the bus side (above): the bytes to send up the line
    // (none for power), or nothing when it is refused.
    std::optional<std::string> command(std::string_view text);

    bool is_open() const { return open_; }
    bool is_powered() const { return powered_; }
    bool is_bus_off() const { return bus_off_; }
    int bitrate_code() const { return bitrate_code_; }                 // -1: none set
    const std::vector<std::string>& lines() const { return lines_; }   // every line, in order
    const std::vector<std::string>& frames() const { return frames_; } // the frames taken

private:
    std::string answer(const std::string& line);

    std::string partial_;
    bool overflowed_ = false;
    bool open_ = false;
    bool powered_ = true;
    bool bus_off_ = false;
    int bitrate_code_ = -1;
    std::vector<std::string> lines_;
    std::vector<std::string> frames_;
};

// Whether `text` is a frame line (t, T, r or R, without its CR).
bool is_slcan_frame(std::string_view text);
