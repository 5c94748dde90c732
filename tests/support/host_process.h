#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library_limits.h"

namespace mirvo::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// A host program run in a forked child: its standard output and error go
// (unbuffered) to files the parent reads while it runs. The child's body
// returns its exit status. ScriptedHost adds the commands a test drives it by.
// Every wait that ends unfulfilled says on stderr what it waited for.
class HostProcess {
 public:
  explicit HostProcess(std::function<int()> body);
  ~HostProcess();
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // everything written to stdout so far
  std::string err() const;  // everything written to stderr so far

  // Polls until `text` appears in stdout (or stderr), at most `limit`.
  bool wait_for_out(std::string_view text, Millis limit = library_limit) const;
  bool wait_for_err(std::string_view text, Millis limit = library_limit) const;

  // Exit status (0-255), or 128+signal when killed by a signal; nullopt when
  // still running after `limit`.
  std::optional<int> wait_exit(Millis limit = library_limit);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// Polls `condition` every 10 ms until it holds or `limit` passes; then,
// when `what` is given, says on stderr that it gave up waiting for it.
bool eventually(const std::function<bool()> &condition, Millis limit = library_limit,
                std::string_view what = {});

// "<who>: gave up after N ms waiting for <what>" on stderr.
void report_expired(std::string_view who, std::string_view what, Millis limit);

// Number of occurrences of `needle` in `text`.
int count_of(std::string_view text, std::string_view needle);

}  // namespace mirvo::test
