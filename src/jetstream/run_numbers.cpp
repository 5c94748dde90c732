#include "run_numbers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace mirvo::jetstream {

using store::Status;

store::Result<std::uint64_t> take_run_number(LeaseBucket &bucket, const std::string &producer,
                                             std::uint64_t at_least) {
  const std::string key = lease_key("run", producer);
  // Each lost race means another member took a number; a handful of members
  // cannot keep one waiting longer than this.
  constexpr int kAttempts = 32;
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const LeaseBucket::Entry entry = bucket.get(key);
    if (entry.state == LeaseBucket::Entry::State::unreachable)
      return Status::failure(EIO, "run number of " + producer + ": " + entry.why);
    std::uint64_t last = 0;
    if (entry.state == LeaseBucket::Entry::State::found) {
      const char *begin = entry.value.data(), *end = begin + entry.value.size();
      const auto [stop, error] = std::from_chars(begin, end, last);
      if (error != std::errc() || stop != end)
        return Status::failure(EINVAL, "run number of " + producer + ": the bucket holds \"" +
                                           entry.value.substr(0, 40) + "\"");
    }
    if (last == UINT64_MAX || at_least == UINT64_MAX)
      return Status::failure(ERANGE, "run number of " + producer + ": no numbers left");
    const std::uint64_t next = std::max(last, at_least) + 1;
    const std::string text = std::to_string(next);
    const LeaseBucket::Write write = entry.state == LeaseBucket::Entry::State::absent
                                         ? bucket.create(key, text)
                                         : bucket.update(key, text, entry.revision);
    if (write) return next;
    why = write.why;
  }
  return Status::failure(EAGAIN, "run number of " + producer + ": " + why);
}

}  // namespace mirvo::jetstream
