#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "outcome.h"

namespace mirvo::rx {

// The last failure of a receiver, readable from any thread.
class LastError {
 public:
  // Records a failure and passes its code on; successes leave it alone.
  int note(const Outcome &outcome);
  // Copies the text into text[0..size) and returns the code.
  int copy(char *text, std::size_t size) const;

 private:
  mutable std::mutex lock_;
  int code_ = MIRVO_RX_OK;
  std::string text_;
};

}  // namespace mirvo::rx
