#include "temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mirvo::test {

std::string temp_directory() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string temp_file(const char *tag, const char *suffix) {
  std::string path = temp_directory() + "/mirvo-" + tag + "-XXXXXX" + suffix;
  const int fd = ::mkstemps(path.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

}  // namespace mirvo::test
