#pragma once

#include "session.h"

namespace mirvo::transfer {

// Streams the producer's blocks after CMD_READ until the session ends.
void stream_blocks(Session &session);
// Writes a producer's block from the producer's own thread, while the sender
// thread stays parked; false: the hand-off wants the block posted instead.
// Its end is that of a block the sender wrote: the write's failure or
// ExitLoop ends the session, and a Close post waiting behind it goes next.
bool send_own_block(Session &session, char *block, int size);
// Overlap mode's counterpart: writes what the socket takes of the block at
// once and posts the rest for the sender, so the call never waits for the
// connection; false as for send_own_block.
bool start_own_block(Session &session, char *block, int size);
// Writes the rest of the caller's previous block that the hand-off held for
// it, waiting for the connection as the sender would; false when none was.
bool finish_own_rest(Session &session);
// MIRVOtransferClose's request: the session's exit and the end-of-data post,
// together.
void post_close(Session &session);

}  // namespace mirvo::transfer
