#pragma once

// The entries the service keeps directly in data_dir, beside the producers'
// folders. A producer named after one would find its folder taken ("Not a
// directory"), so producer names never take these.

#include <array>
#include <string_view>

namespace mirvo::store {

inline constexpr const char *kCatalogFileName = "catalog.sqlite";
inline constexpr const char *kCatalogLockName = "catalog.lock";  // holds the owner's pid
inline constexpr const char *kControlSocketName = "mirvod.sock";

// With SQLite's own files beside the catalog (-wal, -shm in WAL mode,
// -journal while the mode is set).
inline constexpr std::array<std::string_view, 6> kReservedNames = {
    "catalog.sqlite",         "catalog.sqlite-wal", "catalog.sqlite-shm",
    "catalog.sqlite-journal", "catalog.lock",       "mirvod.sock"};

constexpr bool is_reserved_name(std::string_view name) {
  for (const std::string_view reserved : kReservedNames)
    if (name == reserved) return true;
  return false;
}

}  // namespace mirvo::store
