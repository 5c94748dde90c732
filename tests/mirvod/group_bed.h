#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvo::test {

// A group of two mirvod on the bed: hosts 1-3 the cluster, then the two
// members, then the producers.
constexpr int kHolder = 4, kStandby = 5, kFirstProducer = 6;
constexpr double kLeaseTimeout = 3;
constexpr double kLeaseRenew = 1;

inline std::string name_of(int host) { return "p" + std::to_string(host); }
inline std::string member_of(int host) { return "m" + std::to_string(host); }

// The most a producer's library may count as accepted and no service
// receive when the service dies: what the kernel buffers between them, the
// producer's send buffer and the service's receive buffer at their largest,
// and the one block the service had in hand.
std::uint64_t blocks_in_flight_bound();

// The configuration of `member` of the group "hall-a": the producers on
// hosts first..last. Stamps are not verified: they are checked per service,
// and a run begun on the standby starts where the producer went on, which is
// no fault of the run.
std::string group_member_config(const std::filesystem::path &data_dir, int member,
                                int first_producer, int last_producer,
                                const std::vector<std::string> &cluster_urls);

}  // namespace mirvo::test
