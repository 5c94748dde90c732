// Default message service for hosts that have none: level and text on stderr.
#include <cstdio>

#include "mirvotransfer.h"

extern "C" int msgDefineMessage(int, int, int level, int, const char *text) {
  std::fprintf(stderr, "[mirvo level %d] %s\n", level, text != nullptr ? text : "");
  return 0;
}
