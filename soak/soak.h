#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host_output.h"
#include "options.h"
#include "resources.h"
#include "session_kind.h"

namespace mirvo::soak {

struct KindFigures {
  std::uint64_t sessions = 0;
  std::uint64_t blocks_received = 0;
  std::uint64_t blocks_acknowledged = 0;  // MIRVOtransferTxData returned 0
  std::uint64_t blocks_lost = 0;          // acknowledged, in flight when the server disconnected
  std::uint64_t most_lost = 0;            // in one session
  std::uint64_t end_of_data_messages = 0;
};

// Blocks acknowledged but lost when the server ends the connection itself:
// the library's send buffer and the server's receive buffer (both 16384
// bytes, doubled by the kernel) hold about four messages, and the block
// whose write fails still counts as sent.
inline constexpr std::uint64_t kLossBound = 8;

// Growth over the first sample (taken once the first session has ended) that
// still counts as flat. A detached bye handler that has finished may not
// have left the thread list yet.
inline constexpr std::int64_t kRssGrowthKb = 1024;
// Sanitizer runtimes keep freed memory and shadow state of their own, which
// grows the resident size whatever the library does: there it is only shown.
#if MIRVO_SOAK_SANITIZED
inline constexpr bool kRssChecked = false;
#else
inline constexpr bool kRssChecked = true;
#endif
inline constexpr std::int64_t kDescriptorGrowth = 0;
inline constexpr std::int64_t kThreadGrowth = 1;

struct Figures {
  Options options;
  std::array<KindFigures, kAllKinds.size()> kinds{};
  Series rss_kb, descriptors, threads;
  double seconds = 0;
  std::uint64_t failed_writes = 0;  // the library's "TcpWrite error at location 6" lines
  std::uint64_t failure_count = 0;
  std::vector<std::string> failures;  // the first few, in full

  std::uint64_t sessions() const;
  std::uint64_t blocks_received() const;
  bool resources_flat() const;
  bool passed() const;
};

// Runs the whole soak as the server side of the host process `host`.
Figures run_soak(const Options &options, pid_t host, int order_fd, int outcome_fd,
                 HostOutput &output);

}  // namespace mirvo::soak
