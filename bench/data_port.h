#pragma once

// The producer's side of the data port, played by the benchmarks' stand-in
// producers: a listener on port 3001, the command exchange, data messages.

namespace mirvo::bench {

// Listens on port 3001 of 127.0.0.1, or of every address when `any`, with
// the given buffers (0: the system's). -1 on failure, errno set.
int listen_data_port(int buffer, bool any);

// Reads CMD_INIT and answers it with REPLY_OK and its tail echoed, then
// reads CMD_READ. False when the server went away.
bool take_commands(int fd);

// A valid data message: status 0, eight 0x5A, a filler payload.
void fill_data_message(char *message);

// The end-of-data message; false when it could not be sent.
bool send_end_of_data(int fd);

}  // namespace mirvo::bench
