/*
 * Keeps a failure's code and text under one mutex, so that a copy never pairs one failure's code
 * with another's text.
 */
#include "last_error.h"

#include <algorithm>
#include <cstring>

namespace mirvo::rx {

int LastError::note(const Outcome &outcome) {
  if (outcome.failed()) {
    const std::lock_guard<std::mutex> hold(lock_);
    code_ = outcome.code;
    text_ = outcome.text;
  }
  return outcome.code;
}

int LastError::copy(char *text, std::size_t size) const {
  const std::lock_guard<std::mutex> hold(lock_);
  if (text != nullptr && size > 0) {
    // Leaves room for the terminator: size 8 copies at most 7.
    const std::size_t n = std::min(size - 1, text_.size());
    std::memcpy(text, text_.data(), n);
    text[n] = '\0';
  }
  return code_;
}

}  // namespace mirvo::rx
