#pragma once

#include <hdf5.h>

#include <utility>

namespace mirvo::store {

// Owns one HDF5 identifier (file, dataset, dataspace, type, attribute,
// property list) and closes it with the call of its kind.
class H5Handle {
 public:
  using Closer = herr_t (*)(hid_t);
  H5Handle() = default;
  H5Handle(hid_t id, Closer close) : id_(id), close_(close) {}
  H5Handle(H5Handle &&other) noexcept
      : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
  H5Handle &operator=(H5Handle &&other) noexcept {
    if (this != &other) {
      (void)reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
      close_ = other.close_;
    }
    return *this;
  }
  H5Handle(const H5Handle &) = delete;
  H5Handle &operator=(const H5Handle &) = delete;
  ~H5Handle() { (void)reset(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes now; false where HDF5 could not (a file whose last writes failed).
  bool reset() {
    const bool closed = id_ < 0 || close_ == nullptr || close_(id_) >= 0;
    id_ = H5I_INVALID_HID;
    return closed;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer close_ = nullptr;
};

}  // namespace mirvo::store
