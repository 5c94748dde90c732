#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "hdf5_block_file.h"

namespace mirvo::receive {

// Where --out appends the payloads: a file, or standard output for "-"; a
// new HDF5 file for a name ending in ".h5", its producer attribute `host`.
class PayloadOutput {
 public:
  PayloadOutput(const std::string &path, const std::string &host);
  ~PayloadOutput();
  PayloadOutput(const PayloadOutput &) = delete;
  PayloadOutput &operator=(const PayloadOutput &) = delete;

  void write(const unsigned char *payload, std::size_t size);
  void finish();  // flushes; throws Failure on a write error

 private:
  std::string name_;
  std::FILE *file_ = nullptr;
  bool owned_ = false;
  std::unique_ptr<store::Hdf5BlockFile> hdf5_;
  store::RunRecord run_;
  int64_t last_flush_ns_ = 0;
};

}  // namespace mirvo::receive
