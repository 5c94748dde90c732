#pragma once

namespace mirvo::socket {

constexpr int kDefaultWindow = 16384;

// The exported TcpWind, read and written atomically: other threads (and
// other programs) may set it at any time.
int tcp_wind();
// Stores 16384 when TcpWind is 0 or negative.
void repair_tcp_wind();
// The chunk limit for one recv/send: TcpWind, or 16384 when it is not positive.
int chunk_limit();

}  // namespace mirvo::socket
