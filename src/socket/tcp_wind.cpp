#include "tcp_wind.h"

#include <atomic>

#include "mirvotransfer.h"

extern "C" {
MIRVO_EXPORT int TcpWind = mirvo::socket::kDefaultWindow;
}

namespace mirvo::socket {

int tcp_wind() { return std::atomic_ref<int>(TcpWind).load(std::memory_order_relaxed); }

void repair_tcp_wind() {
  if (tcp_wind() <= 0)
    std::atomic_ref<int>(TcpWind).store(kDefaultWindow, std::memory_order_relaxed);
}

int chunk_limit() {
  const int wind = tcp_wind();
  return wind > 0 ? wind : kDefaultWindow;
}

}  // namespace mirvo::socket
