#pragma once

#include <netinet/in.h>

#include <chrono>

namespace mirvo::transfer {

// Strangers are counted, not each printed: the first refusal of an interval
// is printed at once, the others in one line when the interval ends (or
// when the accept returns), so a flood costs a line every 10 s, not one per
// connection.
class RefusalLog {
 public:
  static constexpr int kIntervalS = 10;

  void refused(const char *who, in_addr_t peer, const char *peer_shown);
  // Milliseconds until the interval's line is due; -1: none is.
  int due_in_ms() const;
  // Prints what the interval counted; the next refusal opens a new one.
  void flush(const char *who);
  void flush_if_due(const char *who);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxPeers = 64;

  bool open_ = false;
  Clock::time_point started_{};
  unsigned long long count_ = 0;  // after the first
  in_addr_t peers_[kMaxPeers] = {};
  int distinct_ = 0;
  bool more_peers_ = false;  // more than max_peers addresses
};

// The log of the listening thread named `who`. Each is used by one thread
// at a time (the bye handlers of successive sessions in turn).
RefusalLog &refusal_log(const char *who);

}  // namespace mirvo::transfer
