#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store.h"
#include "temp_file.h"

namespace mirvo::store::test {

using mirvo::test::TempDir;

// Block i's payload: bytes that differ from every other block's.
std::vector<std::byte> payload(uint64_t i);
// What blocks first..first+count-1 make, one after another.
std::string payloads(uint64_t first, uint64_t count);

std::string file_bytes(const std::filesystem::path &path);

// Whether the file holds exactly blocks first..first+count-1, in order; says
// which block differs where not.
::testing::AssertionResult holds_blocks(const std::filesystem::path &path, uint64_t first,
                                        uint64_t count);

// Every key of a JSON object file as Python's strict parser reads it, each
// value as json.dumps gives it ("7", "\"end-of-data\"", "null"); empty when
// the file is not valid UTF-8 JSON.
std::map<std::string, std::string> json_fields(const std::filesystem::path &path);

// The folder of a run's files.
std::filesystem::path run_folder(const StoreSettings &settings, const RunRecord &run);

}  // namespace mirvo::store::test
