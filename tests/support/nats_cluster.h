#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "testbed.h"

namespace mirvo::test {

// nats-server on some hosts of a bed, JetStream on, one cluster when there
// are several: node k runs on hosts[k] as server "n<host>", client port
// 4222, its data under a temporary folder of its own that goes with the
// cluster. Every process is stopped by its pid.
class NatsCluster {
 public:
  // nullptr when nats-server is not installed (*skip) or does not come up,
  // with the reason in *why. Returns once the cluster has a meta leader.
  static std::unique_ptr<NatsCluster> start(const Testbed &bed, std::vector<int> hosts,
                                            std::string *why, bool *skip);
  ~NatsCluster();
  NatsCluster(const NatsCluster &) = delete;
  NatsCluster &operator=(const NatsCluster &) = delete;

  std::size_t size() const { return hosts_.size(); }
  int host(std::size_t node) const { return hosts_.at(node); }
  std::string url(std::size_t node) const;  // "nats://198.18.0.<host>:4222"
  std::vector<std::string> urls() const;
  static std::string server_name(int host);  // "n<host>"
  // The node whose server is called `name`, or -1.
  int node_named(const std::string &name) const;

  // SIGKILL, then waits for the process to end.
  bool kill(std::size_t node);
  // Starts a killed node again on its data; waits until it serves again.
  bool restart(std::size_t node);
  bool running(std::size_t node);
  // Waits until some running node knows a meta leader (JetStream can take
  // requests).
  bool wait_ready(Millis limit = 30s);
  // The node leading `stream` as a running node sees it, or -1.
  int stream_leader(const std::string &stream);
  // What node's server printed so far, for a failing test's message.
  std::string log(std::size_t node) const;

 private:
  NatsCluster(const Testbed &bed, std::vector<int> hosts, std::string dir)
      : bed_(bed), hosts_(std::move(hosts)), dir_(std::move(dir)) {}
  bool launch(std::size_t node);
  std::string monitor(std::size_t node, const std::string &path) const;  // an HTTP GET
  const Testbed &bed_;
  std::vector<int> hosts_;
  std::string dir_;
  std::string binary_;
  std::vector<std::unique_ptr<HostProcess>> nodes_;
};

}  // namespace mirvo::test
