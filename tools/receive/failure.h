#pragma once

#include <stdexcept>
#include <string>

namespace mirvo::receive {

// How ProducerLink ends a run with a one-line message: a refused or silent
// peer, a malformed reply. Everything else in the tool returns a Status;
// drain() in producer_run.cpp turns this into one, the only catch.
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
