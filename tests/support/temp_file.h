#pragma once

#include <string>

namespace mirvo::test {

// The directory for temporary files: $TMPDIR, or /tmp.
std::string temp_directory();

// Entries of a directory, . and .. aside; -1 when it cannot be read.
int entries_in(const std::string &directory);

// A new empty file there, named mirvo-<tag>-XXXXXX<suffix>; its path, or ""
// when none could be made. The caller unlinks it.
std::string temp_file(const char *tag, const char *suffix = "");

}  // namespace mirvo::test
