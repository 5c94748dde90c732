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
      {"block-each-16k", "plain blocking hand-off, wait for each, 16 KiB", Kind::handoff_blocking,
       default_buffer, false},
      {"block-prev-16k", "plain blocking hand-off, wait for previous, 16 KiB",
       Kind::handoff_blocking, default_buffer, true},
      {"block-prev-1m", "plain blocking hand-off, wait for previous, 1 MiB", Kind::handoff_blocking,
       large_buffer, true},
      {"zeromq", "ZeroMQ PUSH/PULL, default settings", Kind::zeromq, 0, false},
      {"lib-nonoverlap", "library, non-overlap, TcpWind 16 KiB", Kind::library, default_buffer,
       false},
      {"lib-overlap", "library, overlap, TcpWind 16 KiB", Kind::library, default_buffer, true},
      {"lib-overlap-1m", "library, overlap, TcpWind 1 MiB", Kind::library, large_buffer, true},
      // The stranger churn shape's cases.
      {"lib-nonoverlap-churn", "library, non-overlap, 5,000 stranger connects/s", Kind::library,
       default_buffer, false, false, false, false, true},
      {"lib-overlap-1m-churn", "library, overlap, TcpWind 1 MiB, 5,000 stranger connects/s",
       Kind::library, large_buffer, true, false, false, false, true},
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

// 8,388,608 call times of 4 bytes each, 32 MiB of address space.
constexpr std::uint64_t sample_capacity = 8u << 20;

// Both mappings exist before any fork, so the children see them at the same addresses and the
// samples pointer stored in the header is valid in all three processes. The driver keeps them for
// its whole life and reuses them for every run.
Shared *map_shared() {
  void *header =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // MAP_NORESERVE sets no swap aside for the full array; pages take up memory only once a sample
  // is written to them.
  void *samples = mmap(nullptr, sample_capacity * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (header == MAP_FAILED || samples == MAP_FAILED) return nullptr;
  auto *shared = static_cast<Shared *>(header);
  shared->samples = static_cast<std::uint32_t *>(samples);
  return shared;
}

// Must run before the children of a run are forked, since they rely on zeroes: the library
// receiver takes first_ns while bytes is 0, and the library host waits for last_ns to leave 0. Old
// sample values stay in the array, hidden by a sample_count of 0.
void reset(Shared &shared) {
  // The memset would wipe the only pointer to the sample array, so it is saved and put back.
  std::uint32_t *samples = shared.samples;
  std::memset(&shared, 0, sizeof shared);
  shared.samples = samples;
  shared.sample_capacity = sample_capacity;
}

// The shapes a plain run measures. A shape's cases are ids of all_cases();
// an empty list means every case run by default.
struct ShapePlan {
  const char *id;
  Shape::Family family;
  // Blocks per second; 0 means flat out.
  double rate;
  std::vector<std::string> cases;
  // False leaves the shape out of a --smoke run, even when --shapes names it.
  bool in_smoke;
  std::vector<std::string> smoke_cases;  // empty: the shape's cases
};

const std::vector<ShapePlan> &shape_plans() {
  using Family = Shape::Family;
  static const std::vector<std::string> paced = {"raw-16k", "block-each-16k", "block-prev-16k",
                                                 "lib-nonoverlap", "lib-overlap"};
  static const std::vector<ShapePlan> plans = {
      {"flat", Family::flat, 0, {}, true, {}},
      {"one-cpu",
       Family::one_cpu,
       0,
       {"raw-16k", "block-each-16k", "block-prev-16k", "spin-each-16k", "lib-nonoverlap",
        "lib-overlap"},
       true,
       {"raw-16k", "block-each-16k", "lib-overlap"}},
      {"paced-2000", Family::paced, 2000, paced, true, {"block-each-16k", "lib-nonoverlap"}},
      {"paced-10000", Family::paced, 10000, paced, false, {}},
      {"churn",
       Family::flat,
       0,
       {"lib-nonoverlap", "lib-nonoverlap-churn", "lib-overlap-1m", "lib-overlap-1m-churn"},
       true,
       {"lib-nonoverlap", "lib-nonoverlap-churn"}},
  };
  return plans;
}

// Asks for the process's own mask, so limits set from outside, as by taskset, are respected. The
// list comes out in ascending order and is empty when the mask cannot be read.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// With sender CPUs {2} and no receiver CPUs this gives "sender process on CPU 2, receiver process
// where the scheduler puts it". The short form is used only when neither side is pinned.
std::string placement_text(const Shape &shape) {
  auto side = [](const char *name, const std::vector<int> &cpus) {
    if (cpus.empty()) return std::string(name) + " where the scheduler puts it";
    return std::string(name) + (cpus.size() == 1 ? " on CPU " : " on CPUs ") + cpu_list_text(cpus);
  };
  if (shape.sender_cpus.empty() && shape.receiver_cpus.empty())
    return "processes placed by the scheduler";
  return side("sender process", shape.sender_cpus) + ", " +
         side("receiver process", shape.receiver_cpus);
}

void describe(Shape *shape) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "paced at %.0f blocks/s", shape->rate);
  switch (shape->family()) {
    case Shape::Family::flat: shape->label = "many CPUs, flat out"; break;
    case Shape::Family::one_cpu: shape->label = "one CPU, flat out"; break;
    case Shape::Family::paced: shape->label = rate; break;
  }
  if (shape->id == "churn") shape->label = "flat out, with and without a stranger churn";
  shape->label += ": " + placement_text(*shape);
  if (!shape->churner_cpus.empty())
    shape->label += ", stranger churn on CPU " + cpu_list_text(shape->churner_cpus);
  shape->prefix = shape->id == "flat" ? "" : shape->id + ": ";
}

// Sender and receiver apart: the sender on one CPU of the allowed set (not
// the first, which takes most interrupts), the receiver on all the others.
void place_on_one_cpu(Shape *shape, const std::vector<int> &allowed) {
  // With no known CPUs both lists stay empty, which leaves both processes unpinned.
  if (allowed.empty()) return;
  // From {0,1,2,3} the sender gets 1 and the receiver 0, 2 and 3. From {0} alone both end up on 0,
  // through the last line of the function.
  const int sender = allowed.size() > 1 ? allowed[1] : allowed[0];
  shape->sender_cpus = {sender};
  for (const int cpu : allowed)
    if (cpu != sender) shape->receiver_cpus.push_back(cpu);
  if (shape->receiver_cpus.empty()) shape->receiver_cpus = {sender};
}

// The stranger churn is a process of its own: on a CPU of its own where the
// allowed set has three, so that what it costs the stream is the library's
// refusals, not a share of the stream's CPUs.
void place_churn(Shape *shape, const std::vector<int> &allowed) {
  if (allowed.size() < 3) return;
  shape->churner_cpus = {allowed[0]};
  shape->sender_cpus = {allowed[1]};
  shape->receiver_cpus.assign(allowed.begin() + 2, allowed.end());
}

enum class Side { sender, receiver, churner };

// Applies to the calling process, so it runs in the child before the body starts any thread. An
// empty list keeps the inherited mask and counts as success. On failure errno is left for the
// caller's message.
bool pin(const std::vector<int> &cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

pid_t spawn(const Shape &shape, Side side, Shared &shared, const std::function<int()> &body,
            const std::string &stderr_file = {}) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const auto &cpus = side == Side::sender                                   ? shape.sender_cpus
                     : side == Side::churner && !shape.churner_cpus.empty() ? shape.churner_cpus
                                                                            : shape.receiver_cpus;
  if (!pin(cpus)) {
    fail(shared, "cannot pin to CPUs %s: %s", cpu_list_text(cpus).c_str(), std::strerror(errno));
    _exit(1);
  }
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
  // Closed again before the number is handed out, so that the peer itself can bind the port.
  if (fd >= 0) close(fd);
  return port;
}

double seconds_of(const rusage &usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits for both children, killing them (by pid) past the deadline.
bool reap(pid_t a, pid_t b, double patience_s, double *cpu, std::string *error) {
  // Polls every 10 ms instead of blocking, so that the deadline is noticed while both children
  // hang. Their CPU time is added to *cpu, which the caller must have set to zero. When one child
  // fails the other is not stopped: it gets until the deadline to end by itself.
  const std::int64_t deadline = now_ns() + std::int64_t(patience_s * 1e9);
  int left = 2;
  bool ok = true;
  while (left > 0) {
    int status = 0;
    rusage usage{};
    // WNOHANG returns 0 while no child has ended. wait4 also delivers the usage of exactly the
    // child it collects, which getrusage would only give as a sum over all runs so far.
    const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
    if (pid == a || pid == b) {
      --left;
      *cpu += seconds_of(usage);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ok = false;
        // The first failure is the one reported; a later one only keeps the result false.
        if (error->empty())
          *error = WIFSIGNALED(status)
                       ? "a child died of signal " + std::to_string(WTERMSIG(status))
                       : "a child exited with status " + std::to_string(WEXITSTATUS(status));
      }
      // Forgetting a collected pid keeps the kill below from hitting an unrelated process that has
      // since been given the same number.
      if (pid == a) a = -1;
      if (pid == b) b = -1;
      continue;
    }
    // No children left to wait for, so looping on would never bring the count to zero.
    if (pid < 0 && errno != EINTR) break;
    if (now_ns() > deadline) {
      if (a > 0) kill(a, SIGKILL);
      if (b > 0) kill(b, SIGKILL);
      // Set before the killed children are collected; otherwise the message would read that a
      // child died of signal 9.
      if (error->empty()) *error = "timed out";
      ok = false;
      // The loop goes on after the kill, since the children must still be collected before the
      // next run can use the shared mapping.
      patience_s = 0;
    }
    usleep(10000);
  }
  return ok;
}

// Reorders the values but keeps them all, so one vector can serve several calls in turn. Without
// samples it returns -1, the value Sample uses for "not measured".
double percentile_us(std::vector<std::uint32_t> &values, double fraction) {
  if (values.empty()) return -1;
  // With 1000 values the 0.5 quantile is index 500 and the 0.99 quantile index 990. The min keeps
  // a fraction of 1 inside the vector.
  const std::size_t index =
      std::min(values.size() - 1, std::size_t(fraction * double(values.size())));
  // Only the element at index has to be in its sorted place, which takes linear time on average
  // instead of a full sort of up to millions of samples.
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
  return values[index] / 1000.0;
}

bool run_once(const Shape &shape, const CaseSpec &bench_case, const Options &plain_options,
              Shared &shared, Sample *sample, std::string *error) {
  reset(shared);
  Options options = plain_options;
  options.rate = shape.rate;
  pid_t sender = -1, receiver = -1, churner = -1;
  switch (bench_case.kind) {
    case Kind::raw:
    case Kind::socket_layer:
    case Kind::handoff:
    case Kind::handoff_spin:
    case Kind::handoff_blocking: {
      int port = 0;
      const int listener = listen_loopback(bench_case.buffer, &port);
      if (listener < 0) {
        *error = "no listening socket";
        return false;
      }
      receiver = spawn(shape, Side::receiver, shared, [&] {
        close(listener);
        return stream_reader(bench_case, options, shared, port);
      });
      sender = spawn(shape, Side::sender, shared, [&] {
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
      sender =
          spawn(shape, Side::sender, shared, [&] { return zeromq_sender(options, shared, port); });
      receiver =
          spawn(shape, Side::receiver, shared, [&] { return zeromq_receiver(shared, port); });
      break;
    }
    case Kind::server_raw:
    case Kind::server_library:
      sender = spawn(shape, Side::sender, shared,
                     [&] { return data_port_stand_in(bench_case, options, shared); });
      receiver = spawn(shape, Side::receiver, shared, [&] {
        if (bench_case.kind == Kind::server_raw)
          return stream_reader(bench_case, options, shared, MIRVO_DATA_PORT);
        return receiver_library_reader(bench_case, options, shared);
      });
      break;
    case Kind::library:
      sender = spawn(
          shape, Side::sender, shared, [&] { return library_host(bench_case, options, shared); },
          options.out_dir + "/host-" + shape.id + "-" + bench_case.id + ".stderr");
      receiver = spawn(shape, Side::receiver, shared,
                       [&] { return library_receiver(bench_case, options, shared); });
      if (bench_case.stranger_churn)
        churner =
            spawn(shape, Side::churner, shared, [&] { return stranger_churn(options, shared); });
      break;
  }
  double whole_cpu = 0;
  const bool reaped =
      reap(sender, receiver, options.seconds + options.idle_seconds + 60, &whole_cpu, error);
  // The churner stops by itself at the stream's end or its own time limit.
  if (churner > 0) {
    int status = 0;
    while (waitpid(churner, &status, 0) < 0 && errno == EINTR) {
    }
    if ((!WIFEXITED(status) || WEXITSTATUS(status) != 0) && error->empty())
      *error = "the stranger churn failed";
  }
  if (shared.error[0] != '\0') *error = shared.error;
  if (!reaped || !error->empty()) return false;
  if (shared.messages == 0 || shared.last_ns <= shared.first_ns) {
    *error = "no data arrived";
    return false;
  }
  // A rate over a stream that lost or made up messages says nothing.
  if (shared.sent != shared.messages) {
    *error = "sent " + std::to_string(shared.sent) + " messages, received " +
             std::to_string(shared.messages);
    return false;
  }

  sample->seconds = double(shared.last_ns - shared.first_ns) / 1e9;
  sample->messages = shared.messages;
  sample->cpu_seconds = shared.sender_cpu + shared.receiver_cpu;
  sample->sender_cpu_seconds = shared.sender_cpu;
  sample->sender_seconds = shared.sender_seconds;
  sample->whole_cpu_seconds = whole_cpu;
  sample->sndbuf = shared.sndbuf;
  sample->rcvbuf = shared.rcvbuf;
  sample->bad_messages = shared.bad_messages;
  if (bench_case.stranger_churn && shared.stranger_seconds > 0) {
    sample->stranger_per_s = double(shared.stranger_connects) / shared.stranger_seconds;
    sample->stranger_given_up_per_s = double(shared.stranger_given_up) / shared.stranger_seconds;
  }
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
      "                   [--out DIR] [--note TEXT] [--cases ID,ID,...] [--wind-sweep]\n"
      "                   [--shapes NAME,...] [--pin [SENDER_CPUS:RECEIVER_CPUS]] [--rate R]\n"
      "                   [--quickack] [--check-targets] [--list]\n"
      "  --smoke          one short round of every case (a few seconds), for CI\n"
      "  --rounds N       interleaved rounds (default 7)\n"
      "  --seconds S      streaming time of one case in one round (default 1)\n"
      "  --idle S         library cases: idle producer time after streaming (default 0.5)\n"
      "  --spin-us U      spin budget of the spin hand-off model cases (default 50)\n"
      "  --out DIR        where results.json and throughput.dat go (default bench-results)\n"
      "  --note TEXT      stored with the results (bench/run puts the commit here)\n"
      "  --cases LIST     only these case ids (see --list); without --shapes, flat out only\n"
      "  --wind-sweep     add the TcpWind sweep cases (64 KiB to 4 MiB) to the flat shape\n"
      "  --shapes LIST    of flat, one-cpu, paced-2000, paced-10000, paced (both rates),\n"
      "                   churn; default all of them\n"
      "  --pin S:R        one shape of its own: sender process on CPU list S, receiver on R\n"
      "                   (e.g. 2:3-6; an empty list leaves that side unpinned; --pin alone\n"
      "                   means 1-2:3-4)\n"
      "  --rate R         one shape of its own: every sender posts R blocks per second on\n"
      "                   absolute deadlines (with --pin, on those CPUs)\n"
      "  --quickack       receivers that play a server (raw-*-commands, lib-*) set TCP_QUICKACK\n"
      "                   after every recv\n"
      "  --check-targets  exit status 3 when a target is missed\n");
}

// Returns a pointer into the static table, or nullptr for an unknown id.
const CaseSpec *case_named(const std::string &id) {
  for (const auto &bench_case : all_cases())
    if (id == bench_case.id) return &bench_case;
  return nullptr;
}

// Empty items are dropped, so "a,,b," gives a and b, and an empty text gives nothing. At the last
// item find() returns npos, which min() cuts to the length; at then becomes length + 1 and ends
// the loop.
std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> items;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) items.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

// Tells whether the word after --pin is its value or the next option: "2:3-6" and ":3" are taken
// as placements, "--smoke" is not.
bool looks_like_placement(const char *text) {
  return text[0] != '-' && std::strchr(text, ':') != nullptr;
}

// The cases of a shape: those asked for, or the plan's, or every default one.
std::vector<const CaseSpec *> cases_of(const ShapePlan *plan, const Options &options, bool sweep) {
  // Cases given with --cases win over the plan, and in a smoke run the plan's shorter list wins
  // over its full one. The sweep flag matters only when all of these are empty, as for the flat
  // shape.
  std::vector<std::string> ids = options.only;
  if (ids.empty() && plan != nullptr)
    ids = options.smoke && !plan->smoke_cases.empty() ? plan->smoke_cases : plan->cases;
  std::vector<const CaseSpec *> cases;
  if (!ids.empty()) {
    // Unknown ids are passed over silently here; main() has already refused those that came from
    // --cases.
    for (const auto &id : ids)
      if (const CaseSpec *bench_case = case_named(id)) cases.push_back(bench_case);
    return cases;
  }
  for (const auto &bench_case : all_cases())
    if (bench_case.by_default || sweep) cases.push_back(&bench_case);
  return cases;
}

// For the paced family this is always the paced-2000 plan, so a shape made with --rate borrows its
// cases at whatever rate it runs.
const ShapePlan *plan_of_family(Shape::Family family) {
  for (const auto &plan : shape_plans())
    if (plan.family == family) return &plan;
  return nullptr;
}

}  // namespace

}  // namespace mirvo::bench

int main(int argc, char **argv) {
  using namespace mirvo::bench;
  Options options;
  bool sweep = false;
  bool own_shape = false;
  std::string placement;
  std::vector<std::string> shape_names;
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
      for (const auto &id : split(value())) options.only.push_back(id);
    } else if (arg == "--wind-sweep") {
      sweep = true;
    } else if (arg == "--shapes") {
      for (const auto &name : split(value())) shape_names.push_back(name);
    } else if (arg == "--pin") {
      own_shape = true;
      placement = i + 1 < argc && looks_like_placement(argv[i + 1]) ? argv[++i] : "1-2:3-4";
    } else if (arg == "--rate") {
      own_shape = true;
      options.rate = std::atof(value().c_str());
      if (!(options.rate >= 1 && options.rate <= 1e6)) {
        std::fprintf(stderr, "--rate wants blocks per second, 1 to 1000000\n");
        return 2;
      }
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
  for (const auto &name : options.only)
    if (case_named(name) == nullptr) {
      std::fprintf(stderr, "unknown case %s (see --list)\n", name.c_str());
      return 2;
    }
  if (own_shape && !shape_names.empty()) {
    std::fprintf(stderr, "--shapes picks among the standard shapes; --pin and --rate make one "
                         "of their own: use one or the other\n");
    return 2;
  }

  const std::vector<int> allowed = allowed_cpus();
  std::vector<Shape> shapes;
  if (own_shape) {
    Shape shape;
    const std::size_t colon = placement.find(':');
    if (colon != std::string::npos &&
        (!parse_cpu_list(placement.substr(0, colon), &shape.sender_cpus) ||
         !parse_cpu_list(placement.substr(colon + 1), &shape.receiver_cpus))) {
      std::fprintf(stderr, "--pin wants SENDER_CPUS:RECEIVER_CPUS, e.g. 2:3-6 (got %s)\n",
                   placement.c_str());
      return 2;
    }
    for (const auto *list : {&shape.sender_cpus, &shape.receiver_cpus})
      for (const int cpu : *list)
        if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
          std::fprintf(stderr, "--pin: CPU %d is not one this process may run on (%s)\n", cpu,
                       cpu_list_text(allowed).c_str());
          return 2;
        }
    shape.rate = options.rate;
    char rate[32];
    std::snprintf(rate, sizeof rate, "paced-%.0f", shape.rate);
    shape.id = placement.empty() ? rate : shape.rate > 0 ? "pinned-" + std::string(rate) : "pinned";
    shape.cases = cases_of(plan_of_family(shape.family()), options, sweep);
    shapes.push_back(shape);
  } else {
    if (shape_names.empty() && options.only.empty())
      shape_names = {"flat", "one-cpu", "paced", "churn"};
    if (shape_names.empty()) shape_names = {"flat"};
    for (const auto &name : shape_names)
      if (name != "paced" && std::none_of(shape_plans().begin(), shape_plans().end(),
                                          [&](const ShapePlan &p) { return name == p.id; })) {
        std::fprintf(stderr,
                     "unknown shape %s (flat, one-cpu, paced-2000, paced-10000, paced, churn)\n",
                     name.c_str());
        return 2;
      }
    for (const auto &plan : shape_plans()) {
      const bool named =
          std::any_of(shape_names.begin(), shape_names.end(), [&](const std::string &name) {
            return name == plan.id || (name == "paced" && plan.family == Shape::Family::paced);
          });
      if (!named || (options.smoke && !plan.in_smoke)) continue;
      Shape shape;
      shape.id = plan.id;
      shape.rate = plan.rate;
      if (plan.family == Shape::Family::one_cpu) place_on_one_cpu(&shape, allowed);
      if (shape.id == "churn") place_churn(&shape, allowed);
      shape.cases = cases_of(&plan, options, sweep && plan.family == Shape::Family::flat);
      shapes.push_back(shape);
    }
  }

  std::vector<std::pair<const CaseSpec *, std::string>> skipped;
  if (!zeromq_available())
    for (auto &shape : shapes) {
      const auto zeromq = std::find_if(shape.cases.begin(), shape.cases.end(),
                                       [](const CaseSpec *c) { return c->kind == Kind::zeromq; });
      if (zeromq == shape.cases.end()) continue;
      if (skipped.empty())
        skipped.emplace_back(
            *zeromq,
            "built without ZeroMQ: install libzmq3-dev (scripts/install-deps) and rebuild");
      shape.cases.erase(zeromq);
    }
  for (const auto &[bench_case, why] : skipped)
    std::printf("skipped %s: %s\n", bench_case->id, why.c_str());
  for (auto &shape : shapes) describe(&shape);

  mkdir(options.out_dir.c_str(), 0755);
  Shared *shared = map_shared();
  if (shared == nullptr) {
    std::perror("mmap");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::pair<const Shape *, const CaseSpec *>> runs;
  for (const auto &shape : shapes)
    for (const CaseSpec *bench_case : shape.cases) runs.emplace_back(&shape, bench_case);
  std::map<std::string, std::vector<Sample>> samples;
  std::map<std::string, std::vector<std::string>> errors;
  const std::size_t n = runs.size();
  for (int round = 0; round < options.rounds; ++round) {
    // Rotate the order so that no case always runs first or after the same one.
    for (std::size_t k = 0; k < n; ++k) {
      const auto &[shape, bench_case] = runs[(k + std::size_t(round)) % n];
      const std::string key = run_key(*shape, *bench_case);
      Sample sample;
      sample.round = round;
      std::string error;
      if (run_once(*shape, *bench_case, options, *shared, &sample, &error)) {
        samples[key].push_back(sample);
        std::fprintf(stderr,
                     "round %d/%d  %-12s %-22s %9.0f MiB/s  %6.3f CPU s/GiB  %7.1f sender CPU "
                     "us/block\n",
                     round + 1, options.rounds, shape->id.c_str(), bench_case->id,
                     sample.mib_per_s(), sample.cpu_per_gib(), sample.sender_us_per_block());
        if (sample.stranger_per_s >= 0)
          std::fprintf(stderr, "             stranger connects: %.0f/s made, %.0f/s given up\n",
                       sample.stranger_per_s, sample.stranger_given_up_per_s);
      } else {
        errors[key].push_back(error);
        std::fprintf(stderr, "round %d/%d  %-12s %-22s FAILED: %s\n", round + 1, options.rounds,
                     shape->id.c_str(), bench_case->id, error.c_str());
      }
    }
  }

  Report report(options, shapes, skipped, samples, errors);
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
