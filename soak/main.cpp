// mirvo-soak: a long run of many sessions between a host process using the
// library and this program's own server side.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "host.h"
#include "host_output.h"
#include "options.h"
#include "report.h"
#include "soak.h"

namespace {

using namespace std::chrono_literals;
using mirvo::soak::Clock;

// Both ends are close-on-exec and stay -1 until open() succeeds. Nothing closes them on
// destruction, so main closes by hand the ends that matter.
struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
};

// Exit status of the host, 128+signal when a signal ended it; nullopt when it
// was still running after `limit` (it is then killed).
std::optional<int> reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // The shell's convention: a host ended by SIGKILL, signal 9, gives 137.
    if (done == pid) return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (done < 0) return std::nullopt;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const auto parsed = mirvo::soak::parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const auto &options = *parsed.options;

  // Orders go to the host and outcomes come back; the other two pipes take the place of its
  // standard output and error.
  Pipe orders, outcomes, out, err;
  if (!orders.open() || !outcomes.open() || !out.open() || !err.open()) {
    std::perror("mirvo-soak: pipe");
    return 1;
  }
  // Text still in the stdio buffers would be copied by fork and printed by both processes.
  std::fflush(nullptr);
  const pid_t host = ::fork();
  if (host < 0) {
    std::perror("mirvo-soak: fork");
    return 1;
  }
  if (host == 0) {
    // The host must not outlive a server side that died.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::dup2(out.write, STDOUT_FILENO) < 0 || ::dup2(err.write, STDERR_FILENO) < 0) ::_exit(1);
    // The host must not keep its copy of orders.write: a reader sees the end of a pipe only after
    // the last write end is closed, so its own copy would hide the server side's close.
    for (const int fd : {orders.write, outcomes.read, out.read, out.write, err.read, err.write})
      ::close(fd);
    const int status = mirvo::soak::run_host(orders.read, outcomes.write);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);  // the library's detached threads still run: no static destructors
  }
  // For the same reason the server side drops the write ends it does not use; otherwise the host's
  // output would never end. SIGPIPE is ignored so that writing to a host that is gone returns an
  // error, which becomes a reported failure, instead of ending this process.
  for (const int fd : {orders.read, outcomes.write, out.write, err.write}) ::close(fd);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf(
      "mirvo-soak: host process %d, at least %llu blocks, %llu sessions of each kind, seed %llu\n",
      static_cast<int>(host), static_cast<unsigned long long>(options.blocks),
      static_cast<unsigned long long>(options.sessions_per_kind),
      static_cast<unsigned long long>(options.seed));
  std::fflush(stdout);
  mirvo::soak::HostOutput output(out.read, err.read);
  auto figures = mirvo::soak::run_soak(options, host, orders.write, outcomes.read, output);

  const mirvo::soak::Order quit{.quit = 1};
  if (::write(orders.write, &quit, sizeof quit) != static_cast<ssize_t>(sizeof quit)) {
    // A host that is gone already shows in its exit status below.
  }
  ::close(orders.write);
  // The order matters: the host is told to quit and its order pipe closed, then its exit is
  // awaited, and only then is the rest of its output collected, so that the text read below has
  // what it wrote while exiting.
  const auto status = reap(host, 30s);
  output.finish(10s);
  ::close(outcomes.read);
  // Adds what is learned after the soak to the same figures, so that the report and the exit
  // status below count it too.
  const auto fail = [&](const std::string &text) {
    ++figures.failure_count;
    figures.failures.push_back(text);
    std::fprintf(stderr, "mirvo-soak: FAIL %s\n", text.c_str());
  };
  if (!status)
    fail("the host process did not exit when told to");
  else if (*status != 0)
    fail("the host process ended with status " + std::to_string(*status));
  const std::string errors = output.error_text();
  if (!errors.empty()) fail("the host wrote on standard error:\n" + errors);
  if (figures.failure_count > 0) {
    // Keeps the last 4000 bytes: a tail of 4100 is printed from offset 100, a shorter one whole.
    const std::string tail = output.last_lines();
    std::fprintf(stderr, "mirvo-soak: the end of the host's standard output:\n%s\n",
                 tail.substr(tail.size() > 4000 ? tail.size() - 4000 : 0).c_str());
  }

  mirvo::soak::print_report(figures);
  // A JSON file that was asked for but not written gives status 1 even when the checks passed.
  if (!options.json_path.empty() && !mirvo::soak::write_json(figures, options.json_path)) {
    std::fprintf(stderr, "mirvo-soak: cannot write %s\n", options.json_path.c_str());
    return 1;
  }
  return figures.passed() ? 0 : 1;
}
