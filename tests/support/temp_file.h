#pragma once

#include <filesystem>
#include <string>

namespace mirvo::test {

// The directory for temporary files: $TMPDIR, or /tmp.
std::string temp_directory();

// Entries of a directory, . and .. aside; -1 when it cannot be read.
int entries_in(const std::string &directory);

// A new empty file there, named mirvo-<tag>-XXXXXX<suffix>; its path, or ""
// when none could be made. The caller unlinks it.
std::string temp_file(const char *tag, const char *suffix = "");

// A new folder there, named mirvo-<tag>-XXXXXX, removed with everything in it
// when it goes. Aborts when none can be made: no test can go on without it.
class TempDir {
 public:
  explicit TempDir(const char *tag = "test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace mirvo::test
