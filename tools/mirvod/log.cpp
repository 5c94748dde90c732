#include "log.h"

#include <cstdio>
#include <mutex>

namespace mirvo::service {

void log_line(const std::string &text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "mirvod: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace mirvo::service
