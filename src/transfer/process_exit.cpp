#include "process_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace mirvo::transfer {

void end_process(int status) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) ::pause();
  std::exit(status);
}

}  // namespace mirvo::transfer
