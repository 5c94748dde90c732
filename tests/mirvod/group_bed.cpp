#include "group_bed.h"

#include <fstream>

#include "block_stamp.h"
#include "service_process.h"
#include "testbed.h"

namespace mirvo::test {

std::uint64_t blocks_in_flight_bound() {
  const auto largest = [](const char *file) {
    std::ifstream in(file);
    std::uint64_t low = 0, initial = 0, high = 0;
    in >> low >> initial >> high;
    return high;
  };
  const std::uint64_t bytes =
      largest("/proc/sys/net/ipv4/tcp_wmem") + largest("/proc/sys/net/ipv4/tcp_rmem");
  return bytes / tools::kStampedPayloadSize + 2;
}

std::string group_member_config(const std::filesystem::path &data_dir, int member,
                                int first_producer, int last_producer,
                                const std::vector<std::string> &cluster_urls) {
  std::vector<ProducerEntry> entries;
  for (int host = first_producer; host <= last_producer; ++host)
    entries.push_back({name_of(host), Testbed::address(host), false, 10});
  std::string quoted;
  for (const auto &url : cluster_urls) quoted += (quoted.empty() ? "\"" : ", \"") + url + "\"";
  const auto whole = [](double value) { return std::to_string(static_cast<int>(value)); };
  return service_config(data_dir, entries,
                        "sync = \"none\"\nhttp = \"\"\n[nats]\nservers = [" + quoted +
                            "]\nreplicas = 3\ngroup = \"hall-a\"\nmember = \"" + member_of(member) +
                            "\"\nlease_timeout = " + whole(kLeaseTimeout) +
                            "\nlease_renew = " + whole(kLeaseRenew) + "\n");
}

}  // namespace mirvo::test
