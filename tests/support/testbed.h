#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host_process.h"

namespace mirvo::test {

// Hosts 1..N, each its own network namespace with address 198.18.0.<i>, on
// one bridge, driven through tests/support/testbed. The test program runs in
// the bed's outer namespace (the `network` tests run under `testbed enter`),
// so nothing it does leaves the machine and everything the bed started ends
// with the test. Every call waits at most a few seconds.
class Testbed {
 public:
  // nullptr when the bed cannot be had here, with the reason in *why and
  // *skip set when the test should skip rather than fail.
  static std::unique_ptr<Testbed> create(int hosts, std::string *why, bool *skip);
  ~Testbed();
  Testbed(const Testbed &) = delete;
  Testbed &operator=(const Testbed &) = delete;

  static std::string address(int host);

  // Link faults on host i's link, both directions. delay(i, 0) removes the
  // delay; heal ends loss, partition and cut. cut drops only what host i
  // and the hosts `from` send each other.
  bool delay(int host, int ms, int jitter_ms = 0);
  bool loss(int host, int percent);
  bool partition(int host);
  bool cut(int host, const std::vector<int> &from);
  bool heal(int host);

  // While an Inside lives, the calling thread is in host i's network
  // namespace: the sockets it creates and the processes it forks (a
  // HostProcess, a program it runs) belong to that host. Sockets keep their
  // host when the Inside ends.
  class Inside {
   public:
    Inside(const Testbed &bed, int host);
    ~Inside();
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
    bool ok() const { return ok_; }

   private:
    int saved_ = -1;
    bool ok_ = false;
  };

 private:
  explicit Testbed(std::string dir) : dir_(std::move(dir)) {}
  // The bed command's exit status (-1 when it did not end within `limit`);
  // its output goes to the test's log when it fails.
  int run(const std::vector<std::string> &args, Millis limit = 30s) const;
  std::string dir_;
  std::vector<int> holders_;  // a process in each host's namespace
};

}  // namespace mirvo::test
