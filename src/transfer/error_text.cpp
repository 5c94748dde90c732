#include "error_text.h"

#include <cstdio>
#include <cstring>

namespace mirvo::transfer {

void report_errno_text(const char *prefix, int error) {
  char text[128];
  std::fprintf(stderr, "%s%s\n", prefix, strerror_r(error, text, sizeof text));
}

}  // namespace mirvo::transfer
