#include <sys/socket.h>
#include <unistd.h>

#include "mirvotransfer.h"

extern "C" MIRVO_EXPORT int TcpClose(int *slot) {
  if (slot == nullptr) return TCP_ERR_ARGS;
  ::shutdown(*slot, SHUT_RDWR);
  if (::close(*slot) != 0) return TCP_ERR_CLOSE;
  *slot = -1;
  return 0;
}
