// The endpoint on loopback: what it serves, what it refuses, how it ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>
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

// The number that follows `key` in `text`, 0 without one.
std::uint64_t number_after(const std::string &text, const std::string &key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

TEST(HttpEndpoint, ServesThePageTheDocumentAndTheMetricsEachRequestAFreshSnapshot) {
  Counting counting;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(endpoint) << endpoint.error();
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

  // The history's own sampling takes snapshots too: each read's is newer.
  const auto first = client.Get("/metrics");
  const auto second = client.Get("/metrics");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::uint64_t first_blocks =
      number_after(first->body, "mirvo_blocks_received_total{producer=\"daq-1\"} ");
  const std::uint64_t second_blocks =
      number_after(second->body, "mirvo_blocks_received_total{producer=\"daq-1\"} ");
  EXPECT_GT(first_blocks, 0u) << first->body;
  EXPECT_GT(second_blocks, first_blocks) << second->body;

  const auto json = client.Get("/status.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_GT(number_after(json->body, "\"blocks\":"), second_blocks) << json->body;

  const auto history = client.Get("/history.json?since=0");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(history->body.rfind("{\"until\":", 0), 0u) << history->body;
}

TEST(HttpEndpoint, AnythingButTheThreeReadsIsRefused) {
  Counting counting;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(endpoint) << endpoint.error();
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
  const auto refused = HttpEndpoint::start(r.address, counting.provider());
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), r.error);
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
  const auto first = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(first) << first.error();
  const auto second = HttpEndpoint::start(loopback(), counting.provider());
  EXPECT_FALSE(second);
  EXPECT_EQ(second.error(), "cannot listen for HTTP on 127.0.0.1:9464: Address already in use");
}

TEST(HttpEndpoint, EndsPromptlyWhileAClientHoldsHalfARequest) {
  Counting counting;
  auto started = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(started) << started.error();
  auto endpoint = std::move(started).value();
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
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(endpoint) << endpoint.error();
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

// A raw client from a chosen loopback address, to play slow, idle or
// greedy clients that the HTTP client library would not.
class Peer {
 public:
  explicit Peer(const char *source, bool blocking = true)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        (::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 || errno == EINPROGRESS);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The first bytes that arrive within `limit`; empty when none do.
  std::string read_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    char buffer[65536];
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  // What arrives until the endpoint closes, at most `limit`; nullopt when it
  // did not close by then.
  std::optional<std::string> read_to_close(std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return text;
      }
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

constexpr const char *kMetricsRequest =
    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The status line of one /metrics request from `source`, empty when the
// endpoint closed without an answer; nullopt when nothing came in `limit`.
std::optional<std::string> metrics_status_from(const char *source,
                                               std::chrono::milliseconds limit) {
  Peer peer(source);
  if (!peer.connected() || !peer.send(kMetricsRequest)) return std::string();
  const auto reply = peer.read_to_close(limit);
  if (!reply) return std::nullopt;
  return reply->substr(0, reply->find("\r\n"));
}

// The descriptor limit raised to `wanted`, or false where it cannot be.
bool raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(HttpEndpoint, SlowAndIdleClientsDoNotStallTheMetrics) {
  constexpr int kIdle = 2000, kSlow = 50;
  // Both ends of every connection live in this process.
  if (!raise_descriptor_limit(2 * (kIdle + kSlow) + 256))
    GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to hold " << kIdle + kSlow << " connections";
  Counting counting;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(endpoint) << endpoint.error();

  // One client that opens connections and says nothing, 50 others that
  // send their heads one byte a second, each from an address of its own.
  std::vector<std::unique_ptr<Peer>> idle, slow;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Peer>("127.0.0.2", false));
  for (int i = 0; i < kSlow; ++i) {
    const std::string source = "127.0.3." + std::to_string(i + 1);
    slow.push_back(std::make_unique<Peer>(source.c_str()));
    ASSERT_TRUE(slow.back()->connected()) << source;
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    const std::string head = kMetricsRequest;
    for (std::size_t at = 0; at < head.size() && !done; ++at) {
      for (auto &peer : slow) peer->send(head.substr(at, 1));
      for (int i = 0; i < 10 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto start = std::chrono::steady_clock::now();
  const auto status = metrics_status_from("127.0.1.1", std::chrono::seconds(5));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  done = true;
  dribble.join();
  ASSERT_TRUE(status) << "no answer to /metrics within 5 s";
  EXPECT_EQ(*status, "HTTP/1.1 200 OK");
  std::cout << "/metrics answered in " << took.count() << " ms beside " << kIdle << " idle and "
            << kSlow << " slow connections\n";
}

enum class Stall { silent, one_byte_a_second, slow_second_request };

struct Stalling {
  const char *name;
  Stall stall;
};

void PrintTo(const Stalling &s, std::ostream *out) { *out << s.name; }

class HeadTime : public ::testing::TestWithParam<Stalling> {};

TEST_P(HeadTime, CutsOffAClientThatDoesNotSendItsHeadInTime) {
  Counting counting;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(endpoint) << endpoint.error();
  Peer peer("127.0.0.1");
  ASSERT_TRUE(peer.connected());
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (GetParam().stall == Stall::slow_second_request) {
    ASSERT_TRUE(peer.send(head));
    const std::string answer = peer.read_some(std::chrono::seconds(3));
    ASSERT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  }
  const auto start = std::chrono::steady_clock::now();
  const auto limit = HttpLimits::kHeadTime + std::chrono::seconds(5);
  bool closed = false;
  for (std::size_t at = 0; !closed && std::chrono::steady_clock::now() - start < limit; ++at) {
    if (GetParam().stall != Stall::silent && at < head.size() - 1) peer.send(head.substr(at, 1));
    closed = peer.read_to_close(std::chrono::seconds(1)).has_value();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "still open after " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_GE(took, HttpLimits::kHeadTime - std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Clients, HeadTime,
                         ::testing::Values(Stalling{"Silent", Stall::silent},
                                           Stalling{"OneByteASecond", Stall::one_byte_a_second},
                                           Stalling{"SlowSecondRequestOnAKeptAliveConnection",
                                                    Stall::slow_second_request}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(HttpEndpoint, OneClientsExcessConnectionsAreRefusedWhileAnotherIsServed) {
  Counting counting;
  const auto endpoint = HttpEndpoint::start(loopback(), counting.provider());
  ASSERT_TRUE(endpoint) << endpoint.error();
  std::vector<std::unique_ptr<Peer>> held;
  for (unsigned i = 0; i < HttpLimits::kConnectionsPerClient; ++i) {
    held.push_back(std::make_unique<Peer>("127.0.0.2"));
    ASSERT_TRUE(held.back()->connected());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto excess = metrics_status_from("127.0.0.2", std::chrono::seconds(3));
  ASSERT_TRUE(excess) << "the excess connection was neither answered nor closed in 3 s";
  EXPECT_EQ(*excess, "") << "connection " << HttpLimits::kConnectionsPerClient + 1
                         << " of one client was answered";
  const auto other = metrics_status_from("127.0.0.3", std::chrono::seconds(3));
  ASSERT_TRUE(other) << "another client got no answer in 3 s";
  EXPECT_EQ(*other, "HTTP/1.1 200 OK");
}

TEST(HttpEndpoint, ARequestDoesNotWaitForAStuckProvider) {
  std::mutex stuck;  // held: the provider waits, as behind a supervisor's lock
  std::atomic<bool> stick{false};
  std::atomic<int> calls{0};
  SnapshotProvider provider = [&] {
    ++calls;
    if (stick) std::lock_guard wait(stuck);
    ServiceSnapshot snapshot;
    snapshot.service = "mirvod";
    return snapshot;
  };
  auto endpoint = HttpEndpoint::start(loopback(), provider);
  ASSERT_TRUE(endpoint) << endpoint.error();
  std::unique_lock hold(stuck);
  // The history's sampler asks for snapshots too: count from here on.
  const int before = calls;
  stick = true;
  // The first request finds the provider stuck; the second finds it still so.
  const auto status = metrics_status_from("127.0.0.1", std::chrono::seconds(3));
  const auto again = metrics_status_from("127.0.0.1", std::chrono::seconds(3));
  const int called = calls - before;
  hold.unlock();
  EXPECT_EQ(called, 1) << "the provider was not called for the first request, or not once";
  ASSERT_TRUE(status && again) << "/metrics waited for the provider";
  EXPECT_EQ(*status, "HTTP/1.1 200 OK");
  EXPECT_EQ(*again, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace mirvo::web
