#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "stamp_checker.h"

namespace mirvo::service {

// Where each producer process's numbering stands, by host, beyond the life
// of one supervisor: after a reload or a restart of its supervisor the
// producer's next run goes on from it, so that only real gaps count lost.
class StampCarries {
 public:
  tools::StampCarry get(std::string_view host) const {
    std::lock_guard lock(mutex_);
    const auto found = carries_.find(host);
    return found == carries_.end() ? tools::StampCarry{} : found->second;
  }
  void put(std::string_view host, const tools::StampCarry &carry) {
    std::lock_guard lock(mutex_);
    carries_.insert_or_assign(std::string(host), carry);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, tools::StampCarry, std::less<>> carries_;
};

}  // namespace mirvo::service
