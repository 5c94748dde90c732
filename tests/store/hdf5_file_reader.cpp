#include "hdf5_file_reader.h"

namespace mirvo::store::test {

Hdf5FileReader::Hdf5FileReader(const std::filesystem::path &path, bool swmr) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY | (swmr ? H5F_ACC_SWMR_READ : 0u), H5P_DEFAULT);
}

Hdf5FileReader::~Hdf5FileReader() {
  if (file_ >= 0) H5Fclose(file_);
}

std::optional<uint64_t> Hdf5FileReader::rows(const char *dataset) const {
  hid_t d = H5Dopen2(file_, dataset, H5P_DEFAULT);
  if (d < 0) return std::nullopt;
  hid_t space = H5Dget_space(d);
  hsize_t dims[2] = {0, 0};
  const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
  H5Sclose(space);
  H5Dclose(d);
  if (rank < 1) return std::nullopt;
  return dims[0];
}

std::vector<std::byte> Hdf5FileReader::block(uint64_t row) const {
  hid_t d = H5Dopen2(file_, "blocks", H5P_DEFAULT);
  hid_t space = H5Dget_space(d);
  hsize_t dims[2] = {0, 0};
  H5Sget_simple_extent_dims(space, dims, nullptr);
  std::vector<std::byte> bytes(dims[1]);
  const hsize_t start[2] = {row, 0};
  const hsize_t count[2] = {1, dims[1]};
  hid_t memory = H5Screate_simple(2, count, nullptr);
  H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
  if (H5Dread(d, H5T_NATIVE_UINT8, memory, space, H5P_DEFAULT, bytes.data()) < 0) bytes.clear();
  H5Sclose(memory);
  H5Sclose(space);
  H5Dclose(d);
  return bytes;
}

std::vector<int64_t> Hdf5FileReader::arrival_ns() const {
  std::vector<int64_t> times(rows("arrival_ns").value_or(0));
  hid_t d = H5Dopen2(file_, "arrival_ns", H5P_DEFAULT);
  if (!times.empty() &&
      H5Dread(d, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, times.data()) < 0)
    times.clear();
  if (d >= 0) H5Dclose(d);
  return times;
}

std::vector<uint64_t> Hdf5FileReader::sequence() const {
  constexpr const char *kName = "/entry/data/sequence";
  std::vector<uint64_t> numbers(rows(kName).value_or(0));
  if (numbers.empty()) return numbers;
  hid_t d = H5Dopen2(file_, kName, H5P_DEFAULT);
  if (H5Dread(d, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, numbers.data()) < 0)
    numbers.clear();
  H5Dclose(d);
  return numbers;
}

std::optional<std::string> Hdf5FileReader::text(const char *name, const char *object) const {
  if (H5Aexists_by_name(file_, object, name, H5P_DEFAULT) <= 0) return std::nullopt;
  hid_t attribute = H5Aopen_by_name(file_, object, name, H5P_DEFAULT, H5P_DEFAULT);
  hid_t type = H5Aget_type(attribute);
  std::optional<std::string> value;
  if (H5Tget_class(type) == H5T_STRING) {
    if (H5Tis_variable_str(type) > 0) {
      char *text = nullptr;
      if (H5Aread(attribute, type, &text) >= 0 && text != nullptr) value = text;
      H5free_memory(text);
    } else {
      std::string bytes(H5Tget_size(type), '\0');
      if (H5Aread(attribute, type, bytes.data()) >= 0) {
        while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
        value = bytes;
      }
    }
  }
  H5Tclose(type);
  H5Aclose(attribute);
  return value;
}

std::vector<std::string> Hdf5FileReader::texts(const char *name, const char *object) const {
  std::vector<std::string> values;
  if (H5Aexists_by_name(file_, object, name, H5P_DEFAULT) <= 0) return values;
  hid_t attribute = H5Aopen_by_name(file_, object, name, H5P_DEFAULT, H5P_DEFAULT);
  hid_t type = H5Aget_type(attribute);
  hid_t space = H5Aget_space(attribute);
  const hssize_t count = H5Sget_simple_extent_npoints(space);
  if (count > 0 && H5Tis_variable_str(type) > 0) {
    std::vector<char *> texts(static_cast<std::size_t>(count));
    if (H5Aread(attribute, type, texts.data()) >= 0)
      for (char *text : texts) {
        values.emplace_back(text != nullptr ? text : "");
        H5free_memory(text);
      }
  }
  H5Sclose(space);
  H5Tclose(type);
  H5Aclose(attribute);
  return values;
}

std::optional<int64_t> Hdf5FileReader::integer(const char *name, const char *object) const {
  if (H5Aexists_by_name(file_, object, name, H5P_DEFAULT) <= 0) return std::nullopt;
  hid_t attribute = H5Aopen_by_name(file_, object, name, H5P_DEFAULT, H5P_DEFAULT);
  int64_t value = 0;
  const bool read = H5Aread(attribute, H5T_NATIVE_INT64, &value) >= 0;
  H5Aclose(attribute);
  if (!read) return std::nullopt;
  return value;
}

std::optional<MetadataValue> Hdf5FileReader::value(const char *name, const char *object) const {
  if (H5Aexists_by_name(file_, object, name, H5P_DEFAULT) <= 0) return std::nullopt;
  hid_t attribute = H5Aopen_by_name(file_, object, name, H5P_DEFAULT, H5P_DEFAULT);
  hid_t type = H5Aget_type(attribute);
  const H5T_class_t kind = H5Tget_class(type);
  std::optional<MetadataValue> value;
  if (kind == H5T_INTEGER) {
    int64_t whole = 0;
    if (H5Aread(attribute, H5T_NATIVE_INT64, &whole) >= 0) value = whole;
  } else if (kind == H5T_FLOAT) {
    double real = 0;
    if (H5Aread(attribute, H5T_NATIVE_DOUBLE, &real) >= 0) value = real;
  }
  H5Tclose(type);
  H5Aclose(attribute);
  if (kind == H5T_STRING)
    if (std::optional<std::string> read = text(name, object)) value = std::move(*read);
  return value;
}

std::vector<std::string> Hdf5FileReader::attribute_names(const char *object) const {
  std::vector<std::string> names;
  const auto add = [](hid_t, const char *name, const H5A_info_t *, void *data) -> herr_t {
    static_cast<std::vector<std::string> *>(data)->emplace_back(name);
    return 0;
  };
  H5Aiterate_by_name(file_, object, H5_INDEX_NAME, H5_ITER_INC, nullptr, add, &names, H5P_DEFAULT);
  return names;
}

}  // namespace mirvo::store::test
