#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirvo::bench {

constexpr int message_size = 16384;
constexpr int default_buffer = 16384;  // the library's default TcpWind
constexpr int large_buffer = 1 << 20;
constexpr std::size_t receive_chunk = 256 * 1024;

// handoff_blocking: the spin model with its spin switched off, the plain
// mutex + condition variable baseline.
enum class Kind {
  raw,
  socket_layer,
  handoff,
  handoff_spin,
  zeromq,
  library,
  handoff_blocking,
  server_raw,
  server_library
};

struct CaseSpec {
  const char *id;
  const char *label;
  Kind kind;
  int buffer;                     // SO_SNDBUF/SO_RCVBUF (and TcpWind); 0 keeps the system's
  bool overlap;                   // hand-off and library: wait only for the previous message
  bool by_default = true;         // false: run only when asked for by id
  bool through_tcpwrite = false;  // hand-off models: the sender thread writes with TcpWrite
  bool commands_first =
      false;  // raw: the reader sends two 12-byte commands first, as a server does
  // library: MIRVO_ALLOW lets in 127.0.0.1 only, and a third process connects
  // to the data port from 127.0.0.2 and closes, stranger_rate times a second.
  bool stranger_churn = false;
};

constexpr double stranger_rate = 5000;

const std::vector<CaseSpec> &all_cases();

// Where and how fast one set of cases runs: the sender and receiver
// processes on given CPUs (their threads inherit the mask), flat out or
// paced at `rate` blocks per second.
struct Shape {
  enum class Family { flat, one_cpu, paced };

  std::string id;      // "flat", "one-cpu", "paced-2000", ...
  std::string label;   // printed above the shape's table
  std::string prefix;  // put before the names of the shape's ratios and targets
  std::vector<int> sender_cpus, receiver_cpus;  // empty: wherever the scheduler puts them
  std::vector<int> churner_cpus;                // the stranger churn's; empty: as the receiver's
  double rate = 0;                              // blocks per second; 0: flat out
  std::vector<const CaseSpec *> cases;

  Family family() const {
    if (rate > 0) return Family::paced;
    return sender_cpus.size() == 1 ? Family::one_cpu : Family::flat;
  }
};

// "0-2,5" style CPU lists; an empty text is an empty list.
bool parse_cpu_list(const std::string &text, std::vector<int> *cpus);
std::string cpu_list_text(const std::vector<int> &cpus);

struct Options {
  int rounds = 7;
  double seconds = 1.0;       // streaming time of one case in one round
  double idle_seconds = 0.5;  // library cases: idle producer after streaming
  double spin_us = 50;        // spin budget of the spin hand-off model
  std::string out_dir = "bench-results";
  std::vector<std::string> only;  // case ids; empty means all
  double rate = 0;                // the run's shape: blocks per second, 0 flat out
  bool check_targets = false;
  bool smoke = false;
  bool quickack = false;  // server-like receivers re-arm TCP_QUICKACK after every recv
  std::string note;       // e.g. the commit measured
};

// Filled by the two child processes of one run, read by the driver. Lives in
// a shared anonymous mapping made before the fork.
struct Shared {
  // Receiver side.
  std::uint64_t bytes;
  std::uint64_t messages;
  std::uint64_t bad_messages;  // library stream: a header that is not a data message
  std::int64_t first_ns;       // first data seen
  std::int64_t last_ns;        // end of the stream seen (library: set last, atomically)
  double receiver_cpu;         // user+sys over the receiver's streaming window
  int rcvbuf;                  // as the kernel reports it
  // Sender side.
  std::uint64_t sent;     // messages the sender handed to the transport whole
  double sender_cpu;      // user+sys over the sender's streaming window
  double sender_seconds;  // length of that window
  double idle_cpu;        // library host while its producer is idle
  double idle_seconds;
  int sndbuf;
  int failed_calls;  // library: MIRVOtransferTxData returned -1
  // Stranger churn: connections made while the stream ran, over this long.
  std::uint64_t stranger_connects;
  std::uint64_t stranger_given_up;  // not made within the churn's patience
  double stranger_seconds;
  std::uint64_t sample_count;
  std::uint32_t *samples;  // ns per send / post / MIRVOtransferTxData call
  std::uint64_t sample_capacity;
  char error[256];  // first failure seen by a child
};

inline constexpr double call_quantiles[] = {0.1, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999};

struct Sample {
  int round = 0;
  double seconds = 0;
  std::uint64_t messages = 0;
  double cpu_seconds = 0;
  double sender_cpu_seconds = 0, sender_seconds = 0;
  double call_median_us = -1;
  double call_p99_us = -1;
  std::vector<double> call_quantiles_us;  // at call_quantiles
  double idle_cpu_per_s = -1;             // library only
  int sndbuf = 0;
  int rcvbuf = 0;
  std::uint64_t bad_messages = 0;
  double whole_cpu_seconds = 0;  // both processes from fork to exit
  double stranger_per_s = -1;    // stranger churn cases only: connections made
  double stranger_given_up_per_s = 0;

  double messages_per_s() const { return seconds > 0 ? double(messages) / seconds : 0; }
  double mib_per_s() const { return messages_per_s() * message_size / (1024.0 * 1024.0); }
  double cpu_per_gib() const {
    const double gib = double(messages) * message_size / (1024.0 * 1024.0 * 1024.0);
    return gib > 0 ? cpu_seconds / gib : 0;
  }
  double sender_us_per_block() const {
    return messages > 0 ? sender_cpu_seconds * 1e6 / double(messages) : 0;
  }
  double sender_core_share() const {
    return sender_seconds > 0 ? sender_cpu_seconds / sender_seconds : 0;
  }
};

// The schedule of a sender's calls: back to back for the run's length, or
// one every 1/rate s on absolute deadlines, so that a late call does not
// move the ones after it.
class Pacer {
 public:
  Pacer(double seconds, double rate);
  // Sleeps until the next call is due; false once the run is over. *start
  // receives the time the call begins.
  bool next(std::int64_t *start);

 private:
  std::int64_t end_;
  std::int64_t period_;  // 0: flat out
  std::int64_t deadline_;
};

// Helpers shared by the cases.
std::int64_t now_ns();
double cpu_seconds_self();  // user+sys of the whole calling process
void fail(Shared &shared, const char *format, ...) __attribute__((format(printf, 2, 3)));
void record(Shared &shared, std::int64_t ns);
void set_buffers(int fd, int size);
int sndbuf_of(int fd);
int rcvbuf_of(int fd);
// A listening socket on 127.0.0.1 with the given buffers; *port receives its port.
int listen_loopback(int buffer, int *port);
// Connects to 127.0.0.1:port with the given buffers, retrying for up to
// `patience_s` while nobody listens. -1 on failure.
int connect_loopback(int port, int buffer, double patience_s);
bool send_all(int fd, const char *data, std::size_t size);
bool recv_all(int fd, char *data, std::size_t size);
// Asks for the next ACKs at once; Linux clears this after a while, so it is
// re-armed after every recv.
void quick_ack(int fd);

// A sender's streaming window: the CPU of its whole process and its length,
// stored into `shared` by end().
class SenderWindow {
 public:
  SenderWindow() : cpu_start_(cpu_seconds_self()), start_ns_(now_ns()) {}
  void end(Shared &shared) const {
    shared.sender_cpu = cpu_seconds_self() - cpu_start_;
    shared.sender_seconds = double(now_ns() - start_ns_) / 1e9;
  }

 private:
  double cpu_start_;
  std::int64_t start_ns_;
};

// Child bodies. Each returns the child's exit status.
int raw_sender(const CaseSpec &bench_case, const Options &options, Shared &shared, int listener);
int socket_layer_sender(const CaseSpec &bench_case, const Options &options, Shared &shared,
                        int listener);
int handoff_sender(const CaseSpec &bench_case, const Options &options, Shared &shared,
                   int listener);
int stream_reader(const CaseSpec &bench_case, const Options &options, Shared &shared, int port);
bool zeromq_available();
int zeromq_sender(const Options &options, Shared &shared, int port);
int zeromq_receiver(Shared &shared, int port);
int library_host(const CaseSpec &bench_case, const Options &options, Shared &shared);
int library_receiver(const CaseSpec &bench_case, const Options &options, Shared &shared);
// Connects to the data port from a not-allowed address and closes, at
// stranger_rate, from the stream's first data to its end.
int stranger_churn(const Options &options, Shared &shared);

}  // namespace mirvo::bench
