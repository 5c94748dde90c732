#include "testbed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "temp_file.h"

namespace mirvo::test {
namespace {

constexpr int unavailable = 77;

std::string temp_dir() {
  std::string name = temp_directory() + "/mirvo-testbed-XXXXXX";
  return ::mkdtemp(name.data()) != nullptr ? name : std::string();
}

int read_pid(const std::string &path) {
  std::ifstream file(path);
  int pid = -1;
  file >> pid;
  return pid;
}

}  // namespace

std::unique_ptr<Testbed> Testbed::create(int hosts, std::string *why, bool *skip) {
  *skip = false;
  if (const char *reason = std::getenv("MIRVO_TESTBED_UNAVAILABLE")) {
    *skip = true;
    *why = std::string("no test bed here: ") + reason;
    return nullptr;
  }
  const char *outer = std::getenv("MIRVO_TESTBED_OUTER");
  if (outer == nullptr || std::string(outer) != "1") {
    *why = "not inside the bed's outer namespace: run the network tests through ctest";
    return nullptr;
  }
  const std::string dir = temp_dir();
  if (dir.empty()) {
    *why = "no temporary directory for the bed";
    return nullptr;
  }
  std::unique_ptr<Testbed> bed(new Testbed(dir));
  const int status = bed->run({"up", dir, std::to_string(hosts)});
  if (status != 0) {
    *skip = status == unavailable;
    *why = "testbed up " + std::to_string(hosts) + " ended with status " + std::to_string(status);
    return nullptr;
  }
  for (int i = 1; i <= hosts; ++i) {
    bed->holders_.push_back(read_pid(dir + "/host" + std::to_string(i) + ".pid"));
    if (bed->holders_.back() <= 0) {
      *why = "host " + std::to_string(i) + " has no process";
      return nullptr;
    }
  }
  return bed;
}

Testbed::~Testbed() {
  run({"down", dir_});
  ::rmdir(dir_.c_str());
}

std::string Testbed::address(int host) { return "198.18.0." + std::to_string(host); }

bool Testbed::delay(int host, int ms, int jitter_ms) {
  return run({"delay", dir_, std::to_string(host), std::to_string(ms),
              std::to_string(jitter_ms)}) == 0;
}

bool Testbed::loss(int host, int percent) {
  return run({"loss", dir_, std::to_string(host), std::to_string(percent)}) == 0;
}

bool Testbed::partition(int host) { return run({"partition", dir_, std::to_string(host)}) == 0; }

bool Testbed::cut(int host, const std::vector<int> &from) {
  std::vector<std::string> args = {"cut", dir_, std::to_string(host)};
  for (const int other : from) args.push_back(std::to_string(other));
  return run(args) == 0;
}

bool Testbed::heal(int host) { return run({"heal", dir_, std::to_string(host)}) == 0; }

int Testbed::run(const std::vector<std::string> &args, Millis limit) const {
  HostProcess command([&] {
    std::vector<char *> argv{const_cast<char *>(MIRVO_TESTBED)};
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(MIRVO_TESTBED, argv.data());
    std::perror("testbed");
    return 127;
  });
  const int status = command.wait_exit(limit).value_or(-1);
  if (status != 0) {
    std::string line = "testbed";
    for (const auto &arg : args) line += " " + arg;
    std::fprintf(stderr, "%s: status %d\n%s%s", line.c_str(), status, command.out().c_str(),
                 command.err().c_str());
  }
  return status;
}

Testbed::Inside::Inside(const Testbed &bed, int host) {
  if (host < 1 || host > static_cast<int>(bed.holders_.size())) return;
  const std::string own = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
  saved_ = ::open(own.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string theirs =
      "/proc/" + std::to_string(bed.holders_[static_cast<std::size_t>(host - 1)]) + "/ns/net";
  const int target = ::open(theirs.c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

Testbed::Inside::~Inside() {
  if (saved_ < 0) return;
  // A thread left in a host's namespace would run the rest of the test there.
  if (ok_ && ::setns(saved_, CLONE_NEWNET) != 0) {
    std::perror("setns back to the outer namespace");
    std::abort();
  }
  ::close(saved_);
}

}  // namespace mirvo::test
