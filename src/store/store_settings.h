#pragma once

#include <cstdint>
#include <filesystem>

namespace mirvo::store {

// block: fdatasync after every append; interval: about once a second;
// none: only when the run ends.
enum class SyncPolicy { block, interval, none };
enum class Format { raw, hdf5 };

// How HDF5 runs store their blocks: rows per chunk, and deflate level 1-9
// (0: uncompressed).
struct Hdf5Settings {
  uint32_t chunk_blocks = 64;
  unsigned deflate_level = 0;
};

struct StoreSettings {
  std::filesystem::path data_dir;
  Format format = Format::raw;
  uint64_t rotate_bytes = 4ull << 30;
  SyncPolicy sync = SyncPolicy::interval;
  Hdf5Settings hdf5;
};

}  // namespace mirvo::store
