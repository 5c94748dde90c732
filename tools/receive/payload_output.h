#pragma once

#include <cstdio>
#include <string>

namespace mirvo::receive {

// Where --out appends the payloads: a file, or standard output for "-".
class PayloadOutput {
 public:
  explicit PayloadOutput(const std::string &path);
  ~PayloadOutput();
  PayloadOutput(const PayloadOutput &) = delete;
  PayloadOutput &operator=(const PayloadOutput &) = delete;

  void write(const unsigned char *payload, std::size_t size);
  void finish();  // flushes; throws Failure on a write error

 private:
  std::string name_;
  std::FILE *file_;
  bool owned_;
};

}  // namespace mirvo::receive
