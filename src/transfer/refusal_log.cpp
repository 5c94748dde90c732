#include "refusal_log.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mirvo::transfer {
namespace {

// 2143 as "2,143".
void grouped(unsigned long long value, char *text, std::size_t size) {
  char digits[24];
  const int length = std::snprintf(digits, sizeof digits, "%llu", value);
  std::size_t at = 0;
  for (int i = 0; i < length && at + 2 < size; ++i) {
    if (i > 0 && (length - i) % 3 == 0) text[at++] = ',';
    text[at++] = digits[i];
  }
  text[at] = '\0';
}

}  // namespace

void RefusalLog::refused(const char *who, in_addr_t peer, const char *peer_shown) {
  if (!open_) {
    std::printf("%s refused connection from %s (not in MIRVO_ALLOW)\n", who, peer_shown);
    open_ = true;
    started_ = Clock::now();
    return;
  }
  ++count_;
  for (int i = 0; i < distinct_; ++i)
    if (peers_[i] == peer) return;
  if (distinct_ < kMaxPeers)
    peers_[distinct_++] = peer;
  else
    more_peers_ = true;
}

int RefusalLog::due_in_ms() const {
  if (!open_) return -1;
  const auto left = started_ + std::chrono::seconds(kIntervalS) - Clock::now();
  return static_cast<int>(
      std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void RefusalLog::flush(const char *who) {
  if (!open_) return;
  if (count_ > 0) {
    const auto elapsed = std::chrono::round<std::chrono::seconds>(Clock::now() - started_);
    char counted[32];
    grouped(count_, counted, sizeof counted);
    std::printf("%s refused %s more connection%s from %s%d address%s (not in MIRVO_ALLOW) in the "
                "last %lld s\n",
                who, counted, count_ == 1 ? "" : "s", more_peers_ ? "more than " : "", distinct_,
                distinct_ == 1 && !more_peers_ ? "" : "es",
                static_cast<long long>(std::max<std::int64_t>(1, elapsed.count())));
  }
  *this = RefusalLog{};
}

void RefusalLog::flush_if_due(const char *who) {
  if (open_ && due_in_ms() == 0) flush(who);
}

RefusalLog &refusal_log(const char *who) {
  struct Entry {
    const char *who;
    RefusalLog log;
  };
  static Entry entries[4] = {};
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lock);
  Entry *found = &entries[3];  // an unforeseen name shares the last one
  for (Entry &each : entries) {
    if (each.who == nullptr) each.who = who;
    if (std::strcmp(each.who, who) == 0) {
      found = &each;
      break;
    }
  }
  pthread_mutex_unlock(&lock);
  return found->log;
}

}  // namespace mirvo::transfer
