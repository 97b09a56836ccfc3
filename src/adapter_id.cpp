// SPDX-FileCopyrightText: The find-can-port developers
// SPDX-License-Identifier: MIT
#include "adapter_id.h"

#include <algorithm>

#include <unistd.h>

static_assert(ID_REPLY.size() <= REPLY_BUFFER_SIZE);

bool exchange_id(int descriptor, ReplyBuffer& reply)
{
    // Neither result is looked at: a short or failed write, or a read that finds
    // nothing yet (EAGAIN), only means the buffer does not hold the reply now.
    [[maybe_unused]] const ssize_t sent = write(descriptor, ID_QUERY.data(), ID_QUERY.size());
    [[maybe_unused]] const ssize_t received = read(descriptor, reply.data(), reply.size());
    return std::equal(ID_REPLY.begin(), ID_REPLY.end(), reply.begin());
}
