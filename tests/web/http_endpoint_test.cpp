// The endpoint on loopback: what it serves, what it refuses, how it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "http_endpoint.h"

namespace mirvo::web {
namespace {

constexpr int kPort = 9464;

ListenAddress loopback(int port = kPort) { return {"127.0.0.1", port}; }

// Each snapshot one block further, as a streaming service's would be.
class Counting {
 public:
  SnapshotProvider provider() {
    return [this] {
      ServiceSnapshot snapshot;
      snapshot.service = "mirvod";
      ProducerSnapshot p;
      p.name = "daq-1";
      p.state = "streaming";
      p.blocks = ++calls_;
      snapshot.producers.push_back(p);
      return snapshot;
    };
  }

 private:
  std::atomic<std::uint64_t> calls_{0};
};

// A socket bound to 127.0.0.1:port, listening; closed with the object.
class Listener {
 public:
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The count the metrics show for daq-1; 0 when they do not show it.
std::uint64_t blocks_in(const std::string &metrics) {
  const std::string name = "mirvo_blocks_received_total{producer=\"daq-1\"} ";
  const auto at = metrics.find(name);
  return at == std::string::npos ? 0 : std::stoull(metrics.substr(at + name.size()));
}

TEST(HttpEndpoint, ServesThePageTheDocumentAndTheMetricsFromASnapshotAQuarterSecondOld) {
  Counting counting;
  std::string error;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider(), error);
  ASSERT_TRUE(endpoint) << error;
  httplib::Client client("127.0.0.1", kPort);

  const auto page = client.Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  EXPECT_NE(page->body.find("<!DOCTYPE html>"), std::string::npos);
  // Everything is inline: a control room may have no way out to the internet.
  for (const char *outside : {"<script src", "<link", "@import", "url(", "src=\"http"})
    EXPECT_EQ(page->body.find(outside), std::string::npos) << outside;

  // Requests read the latest copy; a newer one follows within a quarter second.
  const auto first = client.Get("/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::uint64_t seen = blocks_in(first->body);
  ASSERT_GE(seen, 1u) << first->body;
  std::uint64_t later = seen;
  for (int i = 0; i < 40 && later == seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto again = client.Get("/metrics");
    ASSERT_TRUE(again);
    later = blocks_in(again->body);
  }
  EXPECT_GT(later, seen) << "no newer snapshot within 2 s";

  const auto json = client.Get("/status.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(json->body.find("\"name\":\"daq-1\""), std::string::npos) << json->body;
}

TEST(HttpEndpoint, AnythingButTheThreeReadsIsRefused) {
  Counting counting;
  std::string error;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider(), error);
  ASSERT_TRUE(endpoint) << error;
  httplib::Client client("127.0.0.1", kPort);
  const auto missing = client.Get("/../../etc/passwd");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  const auto post = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_GE(post->status, 400);
  // The endpoint answers at the head and closes: the rest of the body
  // meets a closed socket, which must not end this client.
  ::signal(SIGPIPE, SIG_IGN);
  const auto big = client.Post("/status.json", std::string(1 << 20, 'x'), "text/plain");
  if (big) {
    EXPECT_GE(big->status, 400);
  }
  EXPECT_EQ(client.Get("/status.json")->status, 200);
}

struct Refusal {
  const char *name;
  ListenAddress address;
  bool taken;  // another socket holds the port first
  const char *error;
};

void PrintTo(const Refusal &r, std::ostream *out) { *out << r.address.text(); }

class ListenRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(ListenRefused, IsOneLineWithTheSystemsReason) {
  const Refusal &r = GetParam();
  std::unique_ptr<Listener> holder;
  if (r.taken) {
    holder = std::make_unique<Listener>(r.address.port);
    ASSERT_TRUE(holder->ok());
  }
  Counting counting;
  std::string error;
  EXPECT_FALSE(HttpEndpoint::start(r.address, counting.provider(), error));
  EXPECT_EQ(error, r.error);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListenRefused,
    ::testing::Values(
        Refusal{"PortTaken", loopback(), true,
                "cannot listen for HTTP on 127.0.0.1:9464: Address already in use"},
        Refusal{"NotAnAddressOfThisMachine",
                {"192.0.2.1", kPort},
                false,
                "cannot listen for HTTP on 192.0.2.1:9464: Cannot assign requested address"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(HttpEndpoint, ASecondEndpointOnTheSamePortIsRefusedNotShared) {
  Counting counting;
  std::string error;
  const auto first = HttpEndpoint::start(loopback(), counting.provider(), error);
  ASSERT_TRUE(first) << error;
  EXPECT_FALSE(HttpEndpoint::start(loopback(), counting.provider(), error));
  EXPECT_EQ(error, "cannot listen for HTTP on 127.0.0.1:9464: Address already in use");
}

TEST(HttpEndpoint, EndsPromptlyWhileAClientHoldsHalfARequest) {
  Counting counting;
  std::string error;
  auto endpoint = HttpEndpoint::start(loopback(), counting.provider(), error);
  ASSERT_TRUE(endpoint) << error;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const char half[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::send(fd, half, sizeof half - 1, MSG_NOSIGNAL), 0);
  const auto start = std::chrono::steady_clock::now();
  endpoint.reset();
  // The head time bounds it (HttpLimits::kHeadTime); a stuck stop would hang here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(fd);
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(HttpEndpoint, AFloodOfSilentClientsHoldsAFewDescriptorsAndPassesOver) {
  Counting counting;
  std::string error;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider(), error);
  ASSERT_TRUE(endpoint) << error;
  constexpr int kClients = 200;
  const int before = open_descriptors();
  std::vector<int> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kClients; ++i) {
    // Non-blocking: connections beyond the backlog would wait out SYN retries.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One client's share and the event loops' own: the rest are refused.
  EXPECT_LT(open_descriptors() - before - kClients,
            static_cast<int>(HttpLimits::kConnectionsPerClient) + 20);
  for (const int fd : clients) ::close(fd);
  httplib::Client client("127.0.0.1", kPort);
  client.set_read_timeout(std::chrono::seconds(20));
  // The closes reach the event loops a moment later.
  auto after = client.Get("/metrics");
  for (int i = 0; i < 50 && !after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = client.Get("/metrics");
  }
  ASSERT_TRUE(after) << httplib::to_string(after.error());
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace mirvo::web
