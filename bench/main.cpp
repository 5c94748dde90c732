// mirvo-bench: raw TCP, the hand-off model, ZeroMQ and this library side by
// side, each case as a sender and a receiver process, interleaved over rounds.
// Run it inside a private network namespace (bench/run does): the library
// cases use the fixed ports 3000 and 3001.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench.h"
#include "receiver.h"
#include "report.h"

namespace mirvo::bench {

const std::vector<CaseSpec> &all_cases() {
  static const std::vector<CaseSpec> cases = {
      {"raw-16k", "raw TCP, 16 KiB buffers", Kind::raw, default_buffer, false},
      {"raw-1m", "raw TCP, 1 MiB buffers", Kind::raw, large_buffer, false},
      {"tcpwrite-16k", "TcpWrite from one thread, 16 KiB buffers", Kind::socket_layer,
       default_buffer, false},
      {"tcpwrite-1m", "TcpWrite from one thread, 1 MiB buffers", Kind::socket_layer, large_buffer,
       false},
      {"handoff-each-16k", "hand-off model, wait for each, 16 KiB", Kind::handoff, default_buffer,
       false},
      {"handoff-prev-16k", "hand-off model, wait for previous, 16 KiB", Kind::handoff,
       default_buffer, true},
      {"handoff-prev-1m", "hand-off model, wait for previous, 1 MiB", Kind::handoff, large_buffer,
       true},
      {"spin-each-16k", "spin hand-off model, wait for each, 16 KiB", Kind::handoff_spin,
       default_buffer, false},
      {"spin-prev-16k", "spin hand-off model, wait for previous, 16 KiB", Kind::handoff_spin,
       default_buffer, true},
      {"spin-prev-1m", "spin hand-off model, wait for previous, 1 MiB", Kind::handoff_spin,
       large_buffer, true},
      {"zeromq", "ZeroMQ PUSH/PULL, default settings", Kind::zeromq, 0, false},
      {"lib-nonoverlap", "library, non-overlap, TcpWind 16 KiB", Kind::library, default_buffer,
       false},
      {"lib-overlap", "library, overlap, TcpWind 16 KiB", Kind::library, default_buffer, true},
      {"lib-overlap-1m", "library, overlap, TcpWind 1 MiB", Kind::library, large_buffer, true},
      {"rx-raw", "server side: raw recv loop", Kind::server_raw, 0, false, true, false, true},
      {"rx-lib", "server side: libmirvoreceive", Kind::server_library, 0, false},
      // Raw TCP after the data port's command exchange, on request.
      {"raw-16k-commands", "raw TCP after CMD_INIT/CMD_READ, 16 KiB buffers", Kind::raw,
       default_buffer, false, false, false, true},
      {"raw-1m-commands", "raw TCP after CMD_INIT/CMD_READ, 1 MiB buffers", Kind::raw, large_buffer,
       false, false, false, true},
      // The spin model with the library's socket layer under it, on request.
      {"spin-tcpwrite-each-16k", "spin hand-off model over TcpWrite, wait for each, 16 KiB",
       Kind::handoff_spin, default_buffer, false, false, true},
      {"spin-tcpwrite-prev-1m", "spin hand-off model over TcpWrite, wait for previous, 1 MiB",
       Kind::handoff_spin, large_buffer, true, false, true},
      // TcpWind sweep, on request (--cases or --wind-sweep).
      {"lib-nonoverlap-1m", "library, non-overlap, TcpWind 1 MiB", Kind::library, large_buffer,
       false, false},
      {"lib-overlap-64k", "library, overlap, TcpWind 64 KiB", Kind::library, 64 * 1024, true,
       false},
      {"lib-overlap-256k", "library, overlap, TcpWind 256 KiB", Kind::library, 256 * 1024, true,
       false},
      {"lib-overlap-4m", "library, overlap, TcpWind 4 MiB", Kind::library, 4 << 20, true, false},
      {"raw-64k", "raw TCP, 64 KiB buffers", Kind::raw, 64 * 1024, false, false},
      {"raw-256k", "raw TCP, 256 KiB buffers", Kind::raw, 256 * 1024, false, false},
      {"raw-4m", "raw TCP, 4 MiB buffers", Kind::raw, 4 << 20, false, false},
  };
  return cases;
}

namespace {

constexpr std::uint64_t sample_capacity = 8u << 20;

Shared *map_shared() {
  void *header =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  void *samples = mmap(nullptr, sample_capacity * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (header == MAP_FAILED || samples == MAP_FAILED) return nullptr;
  auto *shared = static_cast<Shared *>(header);
  shared->samples = static_cast<std::uint32_t *>(samples);
  return shared;
}

void reset(Shared &shared) {
  std::uint32_t *samples = shared.samples;
  std::memset(&shared, 0, sizeof shared);
  shared.samples = samples;
  shared.sample_capacity = sample_capacity;
}

// --pin: sender and receiver on CPUs of their own, two each (a library host
// or a ZeroMQ peer runs two busy threads), so that a wake-up always crosses
// CPUs. Off by default: on a virtual machine the CPUs move under the guest
// anyway, and two CPUs make the library's two threads share one too often.
enum class Side { sender, receiver };

void pin(Side side) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 5) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const int first = side == Side::sender ? 1 : 3;
  CPU_SET(first, &set);
  CPU_SET(first + 1, &set);
  sched_setaffinity(0, sizeof set, &set);
}

pid_t spawn(const Options &options, Side side, const std::function<int()> &body,
            const std::string &stderr_file = {}) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (options.pin) pin(side);
  if (!stderr_file.empty()) {
    const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
  }
  _exit(body());
}

// Picks a free loopback port for a peer that binds by itself.
int free_port() {
  int port = 0;
  const int fd = listen_loopback(0, &port);
  if (fd >= 0) close(fd);
  return port;
}

double seconds_of(const rusage &usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits for both children, killing them (by pid) past the deadline.
bool reap(pid_t a, pid_t b, double patience_s, double *cpu, std::string *error) {
  const std::int64_t deadline = now_ns() + std::int64_t(patience_s * 1e9);
  int left = 2;
  bool ok = true;
  while (left > 0) {
    int status = 0;
    rusage usage{};
    const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
    if (pid == a || pid == b) {
      --left;
      *cpu += seconds_of(usage);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ok = false;
        if (error->empty())
          *error = WIFSIGNALED(status)
                       ? "a child died of signal " + std::to_string(WTERMSIG(status))
                       : "a child exited with status " + std::to_string(WEXITSTATUS(status));
      }
      if (pid == a) a = -1;
      if (pid == b) b = -1;
      continue;
    }
    if (pid < 0 && errno != EINTR) break;
    if (now_ns() > deadline) {
      if (a > 0) kill(a, SIGKILL);
      if (b > 0) kill(b, SIGKILL);
      if (error->empty()) *error = "timed out";
      ok = false;
      patience_s = 0;
    }
    usleep(10000);
  }
  return ok;
}

double percentile_us(std::vector<std::uint32_t> &values, double fraction) {
  if (values.empty()) return -1;
  const std::size_t index =
      std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
  return values[index] / 1000.0;
}

bool run_once(const CaseSpec &bench_case, const Options &options, Shared &shared, Sample *sample,
              std::string *error) {
  reset(shared);
  pid_t sender = -1, receiver = -1;
  switch (bench_case.kind) {
    case Kind::raw:
    case Kind::socket_layer:
    case Kind::handoff:
    case Kind::handoff_spin: {
      int port = 0;
      const int listener = listen_loopback(bench_case.buffer, &port);
      if (listener < 0) {
        *error = "no listening socket";
        return false;
      }
      receiver = spawn(options, Side::receiver, [&] {
        close(listener);
        return stream_reader(bench_case, options, shared, port);
      });
      sender = spawn(options, Side::sender, [&] {
        if (bench_case.kind == Kind::raw) return raw_sender(bench_case, options, shared, listener);
        if (bench_case.kind == Kind::socket_layer)
          return socket_layer_sender(bench_case, options, shared, listener);
        return handoff_sender(bench_case, options, shared, listener);
      });
      close(listener);
      break;
    }
    case Kind::zeromq: {
      const int port = free_port();
      sender = spawn(options, Side::sender, [&] { return zeromq_sender(options, shared, port); });
      receiver = spawn(options, Side::receiver, [&] { return zeromq_receiver(shared, port); });
      break;
    }
    case Kind::server_raw:
    case Kind::server_library:
      sender = spawn(options, Side::sender,
                     [&] { return data_port_stand_in(bench_case, options, shared); });
      receiver = spawn(options, Side::receiver, [&] {
        if (bench_case.kind == Kind::server_raw)
          return stream_reader(bench_case, options, shared, MIRVO_DATA_PORT);
        return receiver_library_reader(bench_case, options, shared);
      });
      break;
    case Kind::library:
      sender = spawn(
          options, Side::sender, [&] { return library_host(bench_case, options, shared); },
          options.out_dir + "/host-" + bench_case.id + ".stderr");
      receiver = spawn(options, Side::receiver,
                       [&] { return library_receiver(bench_case, options, shared); });
      break;
  }
  double whole_cpu = 0;
  const bool reaped =
      reap(sender, receiver, options.seconds + options.idle_seconds + 60, &whole_cpu, error);
  if (shared.error[0] != '\0') *error = shared.error;
  if (!reaped || !error->empty()) return false;
  if (shared.messages == 0 || shared.last_ns <= shared.first_ns) {
    *error = "no data arrived";
    return false;
  }

  sample->seconds = double(shared.last_ns - shared.first_ns) / 1e9;
  sample->messages = shared.messages;
  sample->cpu_seconds = shared.sender_cpu + shared.receiver_cpu;
  sample->whole_cpu_seconds = whole_cpu;
  sample->sndbuf = shared.sndbuf;
  sample->rcvbuf = shared.rcvbuf;
  sample->bad_messages = shared.bad_messages;
  std::vector<std::uint32_t> calls(shared.samples, shared.samples + shared.sample_count);
  sample->call_median_us = percentile_us(calls, 0.5);
  sample->call_p99_us = percentile_us(calls, 0.99);
  for (const double q : call_quantiles)
    sample->call_quantiles_us.push_back(percentile_us(calls, q));
  if (bench_case.kind == Kind::library && shared.idle_seconds > 0)
    sample->idle_cpu_per_s = shared.idle_cpu / shared.idle_seconds;
  return true;
}

void usage() {
  std::printf(
      "usage: mirvo-bench [--smoke] [--rounds N] [--seconds S] [--idle S] [--spin-us U]\n"
      "                   [--out DIR] [--note TEXT] [--cases ID,ID,...] [--wind-sweep] [--pin] "
      "[--quickack] [--check-targets] [--list]\n"
      "  --smoke          one short round of every case (a few seconds), for CI\n"
      "  --rounds N       interleaved rounds (default 7)\n"
      "  --seconds S      streaming time of one case in one round (default 1)\n"
      "  --idle S         library cases: idle producer time after streaming (default 0.5)\n"
      "  --spin-us U      spin budget of the spin hand-off model cases (default 50)\n"
      "  --out DIR        where results.json and throughput.dat go (default bench-results)\n"
      "  --note TEXT      stored with the results (bench/run puts the commit here)\n"
      "  --cases LIST     only these case ids (see --list)\n"
      "  --wind-sweep     add the TcpWind sweep cases (64 KiB to 4 MiB)\n"
      "  --pin            sender on CPUs 1-2, receiver on CPUs 3-4 (default: the scheduler places "
      "them)\n"
      "  --quickack       receivers that play a server (raw-*-commands, lib-*) set TCP_QUICKACK\n"
      "                   after every recv\n"
      "  --check-targets  exit status 3 when a target is missed\n");
}

}  // namespace

}  // namespace mirvo::bench

int main(int argc, char **argv) {
  using namespace mirvo::bench;
  Options options;
  bool sweep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--smoke") {
      options.smoke = true;
      options.rounds = 1;
      options.seconds = 0.2;
      options.idle_seconds = 0.1;
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--seconds") {
      options.seconds = std::clamp(std::atof(value().c_str()), 0.05, 60.0);
    } else if (arg == "--idle") {
      options.idle_seconds = std::clamp(std::atof(value().c_str()), 0.0, 10.0);
    } else if (arg == "--spin-us") {
      options.spin_us = std::clamp(std::atof(value().c_str()), 0.0, 10000.0);
    } else if (arg == "--note") {
      options.note = value();
    } else if (arg == "--out") {
      options.out_dir = value();
    } else if (arg == "--cases") {
      std::string list = value();
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) options.only.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (arg == "--wind-sweep") {
      sweep = true;
    } else if (arg == "--pin") {
      options.pin = true;
    } else if (arg == "--quickack") {
      options.quickack = true;
    } else if (arg == "--check-targets") {
      options.check_targets = true;
    } else if (arg == "--list") {
      for (const auto &bench_case : all_cases())
        std::printf("%-24s %s\n", bench_case.id, bench_case.label);
      return 0;
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  options.rounds = std::min(options.rounds, 100);

  std::vector<const CaseSpec *> cases;
  std::vector<std::pair<const CaseSpec *, std::string>> skipped;
  for (const auto &bench_case : all_cases()) {
    const bool named =
        std::find(options.only.begin(), options.only.end(), bench_case.id) != options.only.end();
    if (!options.only.empty() ? !named : !(bench_case.by_default || sweep)) continue;
    if (bench_case.kind == Kind::zeromq && !zeromq_available()) {
      skipped.emplace_back(
          &bench_case,
          "built without ZeroMQ: install libzmq3-dev (scripts/install-deps) and rebuild");
      continue;
    }
    cases.push_back(&bench_case);
  }
  for (const auto &name : options.only)
    if (std::none_of(all_cases().begin(), all_cases().end(),
                     [&](const CaseSpec &s) { return name == s.id; })) {
      std::fprintf(stderr, "unknown case %s (see --list)\n", name.c_str());
      return 2;
    }
  for (const auto &[bench_case, why] : skipped)
    std::printf("skipped %s: %s\n", bench_case->id, why.c_str());

  mkdir(options.out_dir.c_str(), 0755);
  Shared *shared = map_shared();
  if (shared == nullptr) {
    std::perror("mmap");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  std::map<std::string, std::vector<Sample>> samples;
  std::map<std::string, std::vector<std::string>> errors;
  const std::size_t n = cases.size();
  for (int round = 0; round < options.rounds; ++round) {
    // Rotate the order so that no case always runs first or after the same one.
    for (std::size_t k = 0; k < n; ++k) {
      const CaseSpec &bench_case = *cases[(k + std::size_t(round)) % n];
      Sample sample;
      std::string error;
      if (run_once(bench_case, options, *shared, &sample, &error)) {
        samples[bench_case.id].push_back(sample);
        std::fprintf(stderr, "round %d/%d  %-22s %9.0f MiB/s  %6.3f CPU s/GiB\n", round + 1,
                     options.rounds, bench_case.id, sample.mib_per_s(), sample.cpu_per_gib());
      } else {
        errors[bench_case.id].push_back(error);
        std::fprintf(stderr, "round %d/%d  %-22s FAILED: %s\n", round + 1, options.rounds,
                     bench_case.id, error.c_str());
      }
    }
  }

  Report report(options, cases, skipped, samples, errors);
  report.print(stdout);
  if (!report.write_json(options.out_dir + "/results.json") ||
      !report.write_plot_data(options.out_dir + "/throughput.dat")) {
    std::fprintf(stderr, "cannot write the results into %s\n", options.out_dir.c_str());
    return 1;
  }
  std::printf("\nwrote %s/results.json and %s/throughput.dat\n", options.out_dir.c_str(),
              options.out_dir.c_str());
  if (!errors.empty()) return 1;
  if (options.check_targets && !report.targets_met()) return 3;
  return 0;
}
