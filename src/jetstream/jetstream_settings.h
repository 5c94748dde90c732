#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mirvo::jetstream {

// One cluster connection and the stream every producer's runs go to.
struct JetStreamSettings {
  std::vector<std::string> servers;  // "nats://192.0.2.21:4222", ...
  std::string stream = "MIRVO";
  int replicas = 1;
  int64_t max_bytes = 0;     // 0: no limit
  bool discard_old = false;  // a full stream drops its oldest messages; false: refuses new ones
  int max_pending = 256;     // unacknowledged publishes per producer
  std::chrono::milliseconds ack_wait{2000};      // a publish unanswered twice this long goes again
  std::chrono::milliseconds append_wait{1000};   // how long append waits for room in the window
  std::chrono::milliseconds finish_wait{10000};  // how long finish waits for the last acks
};

}  // namespace mirvo::jetstream
