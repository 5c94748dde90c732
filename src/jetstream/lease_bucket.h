#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lease_settings.h"
#include "nats_handles.h"
#include "status.h"

namespace mirvo::jetstream {

// A key-value bucket of the cluster, reached through a connection of its
// own so that the leases do not queue behind a producer's publishes. Every
// call waits at most the request wait given at open.
// "<kind>.<producer>": a producer's key in the bucket; each '.' of the name
// becomes "=2e", since the bucket reads dots as subject separators.
std::string lease_key(std::string_view kind, std::string_view producer);

class LeaseBucket {
 public:
  struct Entry {
    enum class State { found, absent, unreachable } state = State::unreachable;
    std::uint64_t revision = 0;
    std::string value;
    std::string why;  // when unreachable
  };
  // Revision of what was written, 0 when the write did not happen.
  struct Write {
    std::uint64_t revision = 0;
    std::string why;
    explicit operator bool() const { return revision != 0; }
  };

  // Creates the bucket when the cluster does not have it yet.
  static store::Result<std::unique_ptr<LeaseBucket>> open(const LeaseSettings &settings,
                                                          std::chrono::milliseconds request_wait);
  ~LeaseBucket();
  LeaseBucket(const LeaseBucket &) = delete;
  LeaseBucket &operator=(const LeaseBucket &) = delete;

  Entry get(const std::string &key);
  // Only when the key has no value.
  Write create(const std::string &key, const std::string &value);
  // Only when the key's latest revision is `last`.
  Write update(const std::string &key, const std::string &value, std::uint64_t last);

 private:
  LeaseBucket() = default;
  OptionsHandle options_;
  ConnectionHandle connection_;
  ContextHandle context_;
  kvStore *store_ = nullptr;
};

}  // namespace mirvo::jetstream
