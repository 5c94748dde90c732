#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hdf5_block_file.h"
#include "result.h"

namespace mirvo::receive {

// Where --out appends the payloads: a file, or standard output for "-"; a
// new HDF5 file for a name ending in ".h5", its producer attribute `host`.
// A plain file gets each block whole in one write as it comes: nothing waits
// in a buffer for the next block, and a crash never leaves half a block.
class PayloadOutput {
 public:
  // Open for appending, or why `path` cannot be opened or created.
  static Result<std::unique_ptr<PayloadOutput>> open(const std::string &path,
                                                     const std::string &host);
  ~PayloadOutput();
  PayloadOutput(const PayloadOutput &) = delete;
  PayloadOutput &operator=(const PayloadOutput &) = delete;

  // A write error says how many blocks were written.
  Status write(const unsigned char *payload, std::size_t size);
  Status finish();  // flushes
  std::uint64_t written() const { return written_; }

 private:
  explicit PayloadOutput(const std::string &path);
  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
  std::uint64_t written_ = 0;
  std::unique_ptr<store::Hdf5BlockFile> hdf5_;
  store::RunRecord run_;
  int64_t last_flush_ns_ = 0;
};

}  // namespace mirvo::receive
