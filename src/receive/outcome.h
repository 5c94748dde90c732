#pragma once

#include <string>

#include "mirvoreceive.h"

namespace mirvo::rx {

// What a call achieved: a MIRVO_RX_* result, or a MIRVO_RX_ERR_* code with
// a one-line cause. Success carries no text, so the fast path allocates
// nothing.
struct Outcome {
  int code = MIRVO_RX_OK;
  std::string text;

  bool failed() const { return code < 0; }
};

inline Outcome success(int result = MIRVO_RX_OK) { return Outcome{result, {}}; }
inline Outcome failure(int code, std::string text) { return Outcome{code, std::move(text)}; }

}  // namespace mirvo::rx
