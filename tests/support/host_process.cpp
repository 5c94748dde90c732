/*
 * Runs a function in a forked child whose output goes to two temporary files, which the parent
 * polls while the child works. wait_exit reaps the child and keeps its status, so later calls
 * never wait on a pid already reaped. The destructor kills a child still running, then searches
 * its error output for sanitizer reports before deleting the files.
 */
#include "host_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_file.h"

// Defined only in sanitizer builds with leak checking.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace mirvo::test {
namespace {

// A sanitizer's report in the child does not change how the test sees the
// child (it exits with _exit or is killed), so the report is looked for.
constexpr std::string_view sanitizer_markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                  "WARNING: ThreadSanitizer", "runtime error:"};

std::string slurp(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

HostProcess::HostProcess(std::function<int()> body)
    : out_path_(temp_file("host", ".out")), err_path_(temp_file("host", ".err")) {
  if (out_path_.empty() || err_path_.empty()) {
    std::perror("HostProcess: no temporary file");
    std::abort();
  }
  // Text still buffered at the fork would be copied into the child and could turn up in its output
  // file.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A host outlives no test: it dies with the test's thread that made it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    // Unbuffered, so the parent sees text at once and nothing is lost at _exit or SIGKILL, which
    // flush no buffers.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    const int status = body();
    // Called by hand because _exit skips the exit handlers. The weak symbol is null in builds
    // without leak checking.
    if (__lsan_do_recoverable_leak_check != nullptr) __lsan_do_recoverable_leak_check();
    ::_exit(status);
  }
}

HostProcess::~HostProcess() {
  // running() also reaps a child that has ended, so the kill cannot hit a reused pid.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  // Read once the child has been waited for and before the file is unlinked.
  const std::string errors = err();
  for (const auto marker : sanitizer_markers)
    if (errors.find(marker) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report in the host process:\n" << errors;
      break;
    }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::string HostProcess::out() const { return slurp(out_path_); }
std::string HostProcess::err() const { return slurp(err_path_); }

bool HostProcess::wait_for_out(std::string_view text, Millis limit) const {
  // Each poll rereads the whole file, so text written before the call counts too.
  if (eventually([&] { return out().find(text) != std::string::npos; }, limit)) return true;
  report_expired("host", "\"" + std::string(text) + "\" on its stdout", limit);
  return false;
}

bool HostProcess::wait_for_err(std::string_view text, Millis limit) const {
  if (eventually([&] { return err().find(text) != std::string::npos; }, limit)) return true;
  report_expired("host", "\"" + std::string(text) + "\" on its stderr", limit);
  return false;
}

std::optional<int> HostProcess::wait_exit(Millis limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The body runs at least once, so a limit of 0 still checks the child; running() relies on this.
  do {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // A zero limit is a question, not a wait, so it reports nothing.
  if (limit > 0ms) report_expired("host", "its exit", limit);
  return std::nullopt;
}

bool HostProcess::running() { return !wait_exit(0ms).has_value(); }

bool eventually(const std::function<bool()> &condition, Millis limit, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so the condition gets one last try after the final sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!what.empty()) report_expired("test", what, limit);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

void report_expired(std::string_view who, std::string_view what, Millis limit) {
  // A string_view need not end in NUL, so its length is passed as the precision.
  std::fprintf(stderr, "%.*s: gave up after %lld ms waiting for %.*s\n",
               static_cast<int>(who.size()), who.data(), static_cast<long long>(limit.count()),
               static_cast<int>(what.size()), what.data());
}

// Matches do not overlap: "aa" occurs twice in "aaaa".
int count_of(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace mirvo::test
