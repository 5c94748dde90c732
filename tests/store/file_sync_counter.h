#pragma once

// Counts the fsync and fdatasync calls a process makes on one file, by
// defining both in the test program: every call, wherever in the process it
// is made, still reaches the C library's own after it is counted.

#include <cstdint>
#include <filesystem>

namespace mirvo::store::test {

// Syncs of the file at path (any descriptor of it) since the program began;
// 0 for a file that does not exist.
uint64_t syncs_of(const std::filesystem::path &path);

}  // namespace mirvo::store::test
