#pragma once

#include <stdexcept>
#include <string>

namespace mirvo::receive {

// A run-time failure that ends the run with a one-line message: a refused
// or silent peer, a malformed reply, a local I/O error. Exit status 1.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string &message) : std::runtime_error(message) {}
};

// Nobody listens on the port: the producer is not running (any more).
class Refused : public Failure {
 public:
  using Failure::Failure;
};

}  // namespace mirvo::receive
