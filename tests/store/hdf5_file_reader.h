#pragma once

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_metadata.h"

namespace mirvo::store::test {

// A run's HDF5 file as a reader opens it, read-only. Without SWMR it opens
// only once its writer closed it properly or recovery cleared it; with it,
// also while it is written.
class Hdf5FileReader {
 public:
  explicit Hdf5FileReader(const std::filesystem::path &path, bool swmr = false);
  ~Hdf5FileReader();
  Hdf5FileReader(const Hdf5FileReader &) = delete;
  Hdf5FileReader &operator=(const Hdf5FileReader &) = delete;

  bool opened() const { return file_ >= 0; }
  // Rows of a dataset; nullopt without it.
  std::optional<uint64_t> rows(const char *dataset) const;
  std::vector<std::byte> block(uint64_t row) const;
  std::vector<int64_t> arrival_ns() const;
  // /entry/data/sequence; empty without it.
  std::vector<uint64_t> sequence() const;
  // Attributes of an object, the root group unless named: text (variable
  // or fixed size) and integers.
  std::optional<std::string> text(const char *name, const char *object = "/") const;
  std::optional<int64_t> integer(const char *name, const char *object = "/") const;
  // A scalar attribute as the type it was written with: text, integer or
  // floating point.
  std::optional<MetadataValue> value(const char *name, const char *object) const;
  // The names of an object's attributes.
  std::vector<std::string> attribute_names(const char *object) const;
  // The texts of an attribute that is an array of variable-size texts.
  std::vector<std::string> texts(const char *name, const char *object) const;

 private:
  hid_t file_ = H5I_INVALID_HID;
};

}  // namespace mirvo::store::test
