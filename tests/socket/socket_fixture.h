#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "mirvotransfer.h"
#include "peer.h"

namespace mirvo::test {

// Every test runs in its own network namespace, so one fixed port serves all.
constexpr int kPort = 3101;

namespace {
// ctest names a table's tests after what this prints for each row.
template <class Row>
requires requires(const Row &row) { row.name; }
void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }
}  // namespace

// "TCP_ERR_RECV" for 0x10008, "OK" for 0, otherwise the value in hex.
std::string status_name(int status);

// Everything the calls in `body` write to standard output.
std::string stdout_of(const std::function<void()> &body);

// Bytes 0, 1, 2, ... (modulo 256).
Bytes counting(int n);

const char *chars(const Bytes &bytes);
bool send_raw(int fd, const Bytes &bytes);
// Up to n bytes, fewer when the stream ends or nothing comes for `limit`.
Bytes recv_raw(int fd, std::size_t n, Millis limit = 10s);
int pending(int fd);  // bytes waiting in the receive queue
bool wait_pending(int fd, int n, Millis limit = 10s);
bool is_open(int fd);
void set_nonblocking(int fd);
// Moves fd to descriptor number `target` (dup2, then closes the old one).
void move_to(int &fd, int target);

// A connection over loopback made only through TcpOpen: a listener, a
// connected client and the accepted server side.
struct Pair {
  Pair() = default;
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  ~Pair();
  // 0, or the status of the first TcpOpen that failed.
  int open(const char *host = "127.0.0.1", int remote_port = kPort, int local_port = kPort);

  int listener = -1, client = -1, server = -1;
};

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(status_name(p.open()), "OK"); }
  void TearDown() override { TcpWind = 16384; }

  Pair p;
};

}  // namespace mirvo::test
