// Host routines of the test hosts: msgDefineMessage records every call on
// stderr so tests can check it; signal_block blocks nothing, so a library
// that relied on the host to hold off SIGPIPE would die in the tests.
#include <cstdio>

#include "mirvotransfer.h"

extern "C" int msgDefineMessage(int a, int b, int level, int d, const char *text) {
  std::fprintf(stderr, "msgDefineMessage(%d, %d, %d, %d, \"%s\")\n", a, b, level, d, text);
  return 0;
}

extern "C" void signal_block(void) {}
