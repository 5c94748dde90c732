/*
 * Turns HDF5's per-thread error stack into a Status. hdf5_failure walks the stack through collect,
 * looks for an errno in the texts and clears the stack. It has to run before the thread's next
 * HDF5 call, which may replace the stack.
 */
#include "hdf5_error.h"

#include <hdf5.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace mirvo::store {

namespace {
herr_t collect(unsigned, const H5E_error2_t *error, void *data) {
  auto *texts = static_cast<std::vector<std::string> *>(data);
  if (error->desc != nullptr && *error->desc != '\0') texts->emplace_back(error->desc);
  // Zero tells H5Ewalk2 to go on to the next entry.
  return 0;
}

// The file drivers put the system's errno into their text: "..., errno = 28, ...".
int errno_in(const std::string &text) {
  const std::size_t at = text.find("errno = ");
  if (at == std::string::npos) return 0;
  return std::atoi(text.c_str() + at + 8);
}
}  // namespace

void silence_hdf5_errors() {
  thread_local bool silenced = false;
  if (silenced) return;
  // Remembered only on success, so a failed attempt is repeated at the next call.
  silenced = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
}

Status hdf5_failure(std::string_view action, const std::filesystem::path &path) {
  std::vector<std::string> texts;  // from the call made down to where it failed
  (void)H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &texts);
  (void)H5Eclear2(H5E_DEFAULT);
  int error_number = 0;
  // The last match wins, which is the one nearest to where the failure began.
  for (const std::string &text : texts)
    if (int found = errno_in(text); found > 0) error_number = found;

  std::string text = "cannot ";
  text.append(action).append(" ").append(path.string()).append(": ");
  if (error_number != 0) {
    text += std::strerror(error_number);
  } else if (texts.empty()) {
    text += "HDF5 failed without saying why";
  } else {
    // Without an errno, the outermost text is followed by the innermost: A, B, C becomes "A (C)".
    text += texts.front();
    if (texts.size() > 1) text.append(" (").append(texts.back()).append(")");
  }
  return Status::failure(error_number != 0 ? error_number : EIO, std::move(text));
}

}  // namespace mirvo::store
