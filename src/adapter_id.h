// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
// The identification exchange with whatever sits on an open port.
//
// One exchange writes the adapter's five-byte query and reads once, without
// waiting, into the start of the reply buffer; the adapter is there when the
// buffer begins with "0x1234". The buffer is never cleared: a read overwrites
// only as many leading bytes as it returns, and the rest keep what earlier
// reads left. Since the read does not wait, the answer to one attempt's query
// is usually picked up by the read of a later attempt on the same port.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

inline constexpr std::array<unsigned char, 5> ID_QUERY{0x0D, 'N', 0x0D, 0x00, 0x00};
inline constexpr std::string_view ID_REPLY{"0x1234"};
inline constexpr std::size_t REPLY_BUFFER_SIZE = 10;

using ReplyBuffer = std::array<char, REPLY_BUFFER_SIZE>;

// One write of ID_QUERY, one read of up to REPLY_BUFFER_SIZE bytes; true when
// the buffer then begins with ID_REPLY. Failures of either call are ignored.
bool exchange_id(int descriptor, ReplyBuffer& reply);
