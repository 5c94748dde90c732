#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mirvo::jetstream {

// A group of services that share producers: for each producer one member
// holds its lease in the group's bucket and reads it; the others stand by.
struct LeaseSettings {
  std::vector<std::string> servers;  // the cluster's URLs
  std::string group;                 // "hall-a": [A-Za-z0-9_-]
  std::string member;                // this service's name in the group
  int replicas = 1;                  // of the bucket
  // A lease not renewed for this long may be taken by a standby.
  std::chrono::milliseconds timeout{3000};
  std::chrono::milliseconds renew{1000};
};

// Empty when the settings can work; otherwise why not, for the operator.
std::string lease_settings_problem(const LeaseSettings &settings);

// "mirvo_lease_<group>"
std::string lease_bucket_name(const std::string &group);

}  // namespace mirvo::jetstream
