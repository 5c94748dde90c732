#pragma once

#include <cstdint>
#include <filesystem>

namespace mirvo::store {

// block: fdatasync after every append; interval: about once a second;
// none: only when the run ends.
enum class SyncPolicy { block, interval, none };
enum class Format { raw };

struct StoreSettings {
  std::filesystem::path data_dir;
  Format format = Format::raw;
  uint64_t rotate_bytes = 4ull << 30;
  SyncPolicy sync = SyncPolicy::interval;
};

}  // namespace mirvo::store
