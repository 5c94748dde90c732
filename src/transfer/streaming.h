#pragma once

#include "session.h"

namespace mirvo::transfer {

// Streams the producer's blocks after CMD_READ until the session ends.
void stream_blocks(Session &session);
// MIRVOtransferClose's request: the session's exit and the end-of-data post,
// together.
void post_close();

}  // namespace mirvo::transfer
