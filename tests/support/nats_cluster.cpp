/*
 * Runs one nats-server process per chosen testbed host and watches them over their HTTP monitoring
 * port. start() writes a config file for each node, launches the nodes in turn and then waits for
 * the cluster to be ready; restart() launches from the same file and store folder again. A node
 * number indexes both hosts_ and nodes_, so the two must stay in step. Questions about state go
 * through monitor(), and its JSON answers are searched as text, not parsed.
 */
#include "nats_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_file.h"

namespace mirvo::test {
namespace {

constexpr int kClientPort = 4222, kRoutePort = 6222, kMonitorPort = 8222;

// Takes the first executable nats-server along PATH, with two system directories standing in when
// PATH is unset. An empty result is what start() turns into a skip.
std::string find_binary() {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/usr/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/nats-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string config_text(int host, const std::vector<int> &hosts, const std::string &dir) {
  const std::string address = Testbed::address(host);
  std::ostringstream text;
  text << "server_name: " << NatsCluster::server_name(host) << "\n"
       << "listen: " << address << ":" << kClientPort << "\n"
       << "http: " << address << ":" << kMonitorPort << "\n"
       << "jetstream {\n  store_dir: \"" << dir << "/" << NatsCluster::server_name(host)
       << "\"\n  max_memory_store: 64MB\n  max_file_store: 4GB\n}\n";
  // A single server gets no cluster block and so runs JetStream on its own, without a meta leader;
  // wait_ready() has a separate test for that case.
  if (hosts.size() > 1) {
    text << "cluster {\n  name: mirvo\n  listen: " << address << ":" << kRoutePort
         << "\n  routes: [\n";
    // Each server lists all the others but not itself: with hosts 1, 2 and 3, the file of host 2
    // names 1 and 3.
    for (int other : hosts)
      if (other != host)
        text << "    nats-route://" << Testbed::address(other) << ":" << kRoutePort << "\n";
    text << "  ]\n}\n";
  }
  return text.str();
}

}  // namespace

std::string NatsCluster::server_name(int host) { return "n" + std::to_string(host); }

std::string NatsCluster::url(std::size_t node) const {
  return "nats://" + Testbed::address(hosts_.at(node)) + ":" + std::to_string(kClientPort);
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> all;
  for (std::size_t node = 0; node < hosts_.size(); ++node) all.push_back(url(node));
  return all;
}

// Turns a server name from the monitoring output back into an index: with hosts {3, 5}, "n5" gives
// 1.
int NatsCluster::node_named(const std::string &name) const {
  for (std::size_t node = 0; node < hosts_.size(); ++node)
    if (server_name(hosts_[node]) == name) return static_cast<int>(node);
  return -1;
}

std::unique_ptr<NatsCluster> NatsCluster::start(const Testbed &bed, std::vector<int> hosts,
                                                std::string *why, bool *skip) {
  *skip = false;
  const std::string binary = find_binary();
  if (binary.empty()) {
    *skip = true;
    *why = "nats-server is not installed (scripts/install-deps nats)";
    return nullptr;
  }
  std::string dir = temp_directory() + "/mirvo-nats-XXXXXX";
  // mkdtemp replaces the X's in place, so from here on dir holds the real folder name.
  if (::mkdtemp(dir.data()) == nullptr) {
    *why = "no temporary directory for the cluster";
    return nullptr;
  }
  // The cluster now owns the folder, so each failure return below also stops the servers already
  // launched and removes their files. dir is copied, not moved, because the config paths below
  // still need it.
  std::unique_ptr<NatsCluster> cluster(new NatsCluster(bed, std::move(hosts), dir));
  cluster->binary_ = binary;
  for (std::size_t node = 0; node < cluster->hosts_.size(); ++node) {
    const int host = cluster->hosts_[node];
    std::ofstream(dir + "/" + server_name(host) + ".conf")
        << config_text(host, cluster->hosts_, dir);
    // launch() assigns to nodes_.at(node), which throws unless the slot exists already.
    cluster->nodes_.emplace_back();
    if (!cluster->launch(node)) {
      *why =
          "nats-server on host " + std::to_string(host) + " did not start: " + cluster->log(node);
      return nullptr;
    }
  }
  // Only now, with all nodes launched, can a majority exist to elect a leader; waiting inside the
  // loop would stall on the first node of several.
  if (!cluster->wait_ready()) {
    *why = "the cluster elected no meta leader; first node's log:\n" + cluster->log(0);
    return nullptr;
  }
  return cluster;
}

NatsCluster::~NatsCluster() {
  // The servers must be gone before the folder is removed, or they could still write into it.
  for (auto &node : nodes_) node.reset();  // SIGKILL by pid, and reaped
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Expects the config file to be in place and the node's slot to exist. Its wait also ends as soon
// as the process dies, and the last running() check turns that case into false instead of using up
// the ten seconds.
bool NatsCluster::launch(std::size_t node) {
  const int host = hosts_.at(node);
  const std::string config = dir_ + "/" + server_name(host) + ".conf";
  // This stays alive until launch() returns, so the monitor() calls in the wait create their own
  // Inside while this one is still held.
  Testbed::Inside in(bed_, host);
  if (!in.ok()) return false;
  const std::string binary = binary_;
  nodes_.at(node) = std::make_unique<HostProcess>([binary, config] {
    ::execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char *>(nullptr));
    std::perror("nats-server");
    // Reached only when execl failed, since a successful one does not return.
    return 127;
  });
  // Ready when the monitoring port answers.
  return eventually([&] { return !monitor(node, "/varz").empty() || !running(node); }, 10s) &&
         running(node);
}

bool NatsCluster::running(std::size_t node) {
  return nodes_.at(node) != nullptr && nodes_[node]->running();
}

bool NatsCluster::kill(std::size_t node) {
  if (!running(node)) return false;
  ::kill(nodes_[node]->pid(), SIGKILL);
  // Waiting for the exit matters to restart(), which refuses a node that still counts as running.
  return nodes_[node]->wait_exit(10s).has_value();
}

// launch() puts a new HostProcess in the slot, so log() afterwards shows only the new run's
// output.
bool NatsCluster::restart(std::size_t node) {
  if (running(node)) return false;
  return launch(node) && wait_ready();
}

bool NatsCluster::wait_ready(Millis limit) {
  return eventually(
      [&] {
        for (std::size_t node = 0; node < hosts_.size(); ++node) {
          // Killed nodes are passed over, so a cluster with one node down can still be found ready
          // through another.
          if (!running(node)) continue;
          if (hosts_.size() == 1) return monitor(node, "/healthz").find("ok") != std::string::npos;
          const std::string jsz = monitor(node, "/jsz");
          const auto meta = jsz.find("\"meta_cluster\"");
          // The leader key counts only when it comes after meta_cluster, so one earlier in the
          // text cannot be mistaken for it.
          if (meta != std::string::npos && jsz.find("\"leader\"", meta) != std::string::npos)
            return true;
        }
        return false;
      },
      limit);
}

int NatsCluster::stream_leader(const std::string &stream) {
  for (std::size_t node = 0; node < hosts_.size(); ++node) {
    if (!running(node)) continue;
    const std::string jsz = monitor(node, "/jsz?streams=true");
    const auto detail = jsz.find("\"stream_detail\"");
    // The pattern depends on the server's JSON having exactly one space after the colon. When
    // detail is npos this search finds nothing either, and the next line moves on to another node.
    const auto named = jsz.find("\"name\": \"" + stream + "\"", detail);
    if (detail == std::string::npos || named == std::string::npos) continue;
    const std::string key = "\"leader\": \"";
    // The first leader key after the stream's name is taken as that stream's. From "leader": "n2"
    // the 11 characters of key are skipped and the text up to the next quote, n2, is kept.
    const auto leader = jsz.find(key, named);
    if (leader == std::string::npos) continue;
    const auto begin = leader + key.size();
    const int found = node_named(jsz.substr(begin, jsz.find('"', begin) - begin));
    // A name that belongs to none of this cluster's hosts is ignored and the next node is asked.
    if (found >= 0) return found;
  }
  return -1;
}

std::string NatsCluster::log(std::size_t node) const {
  if (nodes_.at(node) == nullptr) return {};
  return nodes_[node]->out() + nodes_[node]->err();
}

// Returns the body alone, and an empty string for any failure, which the polling callers read as
// "not yet". The HTTP status is not looked at.
std::string NatsCluster::monitor(std::size_t node, const std::string &path) const {
  Testbed::Inside in(bed_, hosts_.at(node));
  if (!in.ok()) return {};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMonitorPort);
  ::inet_pton(AF_INET, Testbed::address(hosts_[node]).c_str(), &to.sin_addr);
  std::string body;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, and that end of stream is
    // what finishes the read loop.
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      pollfd ready{fd, POLLIN, 0};
      // At most two seconds for the whole answer.
      for (int round = 0; round < 20 && ::poll(&ready, 1, 100) >= 0; ++round) {
        // Reads use up rounds as well as silent polls do, so at most 20 times 4096, or 81920
        // bytes, headers included, are taken in.
        if (!(ready.revents & (POLLIN | POLLHUP))) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        body.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  ::close(fd);
  const auto start = body.find("\r\n\r\n");
  return start == std::string::npos ? std::string() : body.substr(start + 4);
}

}  // namespace mirvo::test
