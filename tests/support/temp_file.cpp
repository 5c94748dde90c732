/*
 * Makes and counts entries under one base directory; mkstemps and mkdtemp choose each name and
 * create it in one step, so tests running at once do not collide.
 */
#include "temp_file.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace mirvo::test {

std::string temp_directory() {
  const char *dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int entries_in(const std::string &directory) {
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  // Every name that begins with a dot is left out, hidden files included.
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

std::string temp_file(const char *tag, const char *suffix) {
  std::string path = temp_directory() + "/mirvo-" + tag + "-XXXXXX" + suffix;
  // The suffix length tells mkstemps where the X's end.
  const int fd = ::mkstemps(path.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

TempDir::TempDir(const char *tag) {
  std::string pattern = temp_directory() + "/mirvo-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace mirvo::test
