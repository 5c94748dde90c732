// mirvo-file-latency: how long a block takes from MIRVOtransferTxData to
// being whole in the receiver's file, paced as an instrument delivers.
//
//   mirvo-file-latency --receiver plain|receive --rate N --blocks M --dir DIR
//                      [--mirvo-receive PATH] [--producer-cpu C] [--receiver-cpu C]
//       This process is the producer (the library, non-overlap mode); it
//       starts the receiver as a child on 127.0.0.1, which appends every
//       payload to DIR/blocks.dat:
//         plain    the reference: this program's own receiver, which reads
//                  each message whole and writes its payload with one write
//         receive  mirvo-receive --out
//       It sends M blocks at N a second and times each from the call to the
//       moment the file holds it whole (inotify on DIR, then its size).
//       Prints "p50 P p90 Q p99 R max X us, M blocks" on standard error; the
//       first 10 blocks are left out of the figures. Fails (status 1) when a
//       block does not reach the file within 5 s or the file ends up with
//       other than M whole blocks.
//   mirvo-file-latency plain FILE
//       the plain receiver alone.
// Ports 3000 and 3001 are the library's: run it in a private network
// namespace (tests/support/netns-run).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "mirvotransfer.h"

namespace {

using namespace mirvo::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmUp = 10;
constexpr auto kBlockDeadline = 5s;

void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("mirvo-file-latency: pin");
}

int connect_data_port() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(MIRVO_DATA_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    close(fd);
    usleep(10000);
  }
  return -1;
}

// The reference receiver: CMD_INIT, CMD_READ, then each data message read
// whole and its payload written with one write, until the end-of-data one.
int plain_receiver(const char *path) {
  const int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int fd = connect_data_port();
  if (out < 0 || fd < 0) {
    std::perror("mirvo-file-latency plain");
    return 1;
  }
  char message[MIRVO_MESSAGE_SIZE];
  for (const int code : {CMD_INIT, CMD_READ}) {
    char command[MIRVO_CONTROL_SIZE] = {0,   0,   0,   char(code), 'r', 'e',
                                        'c', 'e', 'i', 'v',        'e', 'r'};
    if (!send_all(fd, command, sizeof command)) return 1;
    if (code == CMD_INIT && !recv_all(fd, message, MIRVO_CONTROL_SIZE)) return 1;
  }
  for (;;) {
    if (!recv_all(fd, message, MIRVO_CONTROL_SIZE)) return 1;
    if (message[0] == REPLY_NOREAD) break;
    if (!recv_all(fd, message + MIRVO_CONTROL_SIZE, MIRVO_PAYLOAD_SIZE)) return 1;
    if (write(out, message + MIRVO_CONTROL_SIZE, MIRVO_PAYLOAD_SIZE) != MIRVO_PAYLOAD_SIZE) {
      std::perror("mirvo-file-latency plain: write");
      return 1;
    }
  }
  close(fd);
  close(out);
  return 0;
}

struct LatencyOptions {
  std::string receiver, dir, mirvo_receive;
  double rate = 0;
  long blocks = 0;
  int producer_cpu = -1, receiver_cpu = -1;
};

off_t size_of(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Waits until `path` holds `bytes`; false after the deadline.
bool wait_for_size(int watch, const std::string &path, off_t bytes) {
  const auto deadline = Clock::now() + kBlockDeadline;
  alignas(inotify_event) char events[4096];
  while (size_of(path) < bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{watch, POLLIN, 0};
    if (poll(&entry, 1, int(left.count()) + 1) == 1) (void)!read(watch, events, sizeof events);
  }
  return true;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto at = std::size_t(p * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

int measure(const LatencyOptions &options) {
  const std::string path = options.dir + "/blocks.dat";
  if (mkdir(options.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror("mirvo-file-latency: mkdir");
    return 1;
  }
  unlink(path.c_str());
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, options.dir.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    std::perror("mirvo-file-latency: inotify");
    return 1;
  }
  // The library's banner lines go to standard output; the figures to stderr.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  pin_to(options.producer_cpu);
  if (MIRVOtransferInit("latency") != 0) {
    std::fprintf(stderr, "mirvo-file-latency: the transfer library failed to start\n");
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    pin_to(options.receiver_cpu);
    if (options.receiver == "plain") {
      execl("/proc/self/exe", "mirvo-file-latency", "plain", path.c_str(),
            static_cast<char *>(nullptr));
    } else {
      execl(options.mirvo_receive.c_str(), options.mirvo_receive.c_str(), "--no-address", "--quiet",
            "--wait", "20", "--out", path.c_str(), static_cast<char *>(nullptr));
    }
    _exit(127);
  }
  const auto session_deadline = Clock::now() + 20s;
  while (MIRVOtransferStatus() == 0 && Clock::now() < session_deadline)
    std::this_thread::sleep_for(1ms);
  bool failed = MIRVOtransferStatus() == 0;
  if (failed) std::fprintf(stderr, "mirvo-file-latency: no session within 20 s\n");

  // The library writes the message header into the 12 bytes before the payload.
  std::vector<char> message(MIRVO_MESSAGE_SIZE, 0x5A);
  char *const payload = message.data() + MIRVO_CONTROL_SIZE;
  std::vector<double> micros;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.rate));
  auto next = Clock::now();
  for (long i = 0; i < options.blocks && !failed; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    std::memcpy(payload, &i, sizeof i);
    const auto sent = Clock::now();
    if (MIRVOtransferTxData(payload, 0, MIRVO_PAYLOAD_SIZE) != 0) {
      std::fprintf(stderr, "mirvo-file-latency: MIRVOtransferTxData failed at block %ld\n", i);
      failed = true;
      break;
    }
    if (!wait_for_size(watch, path, off_t(i + 1) * MIRVO_PAYLOAD_SIZE)) {
      std::fprintf(stderr, "mirvo-file-latency: block %ld not whole in %s after 5 s (%lld bytes)\n",
                   i, path.c_str(), static_cast<long long>(size_of(path)));
      failed = true;
      break;
    }
    if (i >= kWarmUp)
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  // The end-of-data message goes out before the process and the library's
  // threads end.
  MIRVOtransferClose();
  const auto close_deadline = Clock::now() + 5s;
  while (MIRVOtransferStatus() != 0 && Clock::now() < close_deadline)
    std::this_thread::sleep_for(5ms);
  int status = 0;
  const auto reap_deadline = Clock::now() + 10s;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= reap_deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::fprintf(stderr, "mirvo-file-latency: the receiver did not end within 10 s\n");
      failed = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!failed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::fprintf(stderr, "mirvo-file-latency: the receiver ended with status %d\n", status);
    failed = true;
  }
  const off_t expected = off_t(options.blocks) * MIRVO_PAYLOAD_SIZE;
  if (!failed && size_of(path) != expected) {
    std::fprintf(stderr, "mirvo-file-latency: the file holds %lld bytes, not %lld (%ld blocks)\n",
                 static_cast<long long>(size_of(path)), static_cast<long long>(expected),
                 options.blocks);
    failed = true;
  }
  unlink(path.c_str());
  if (failed) return 1;
  std::fprintf(stderr, "p50 %.1f p90 %.1f p99 %.1f max %.1f us, %zu blocks\n",
               percentile(micros, 0.5), percentile(micros, 0.9), percentile(micros, 0.99),
               percentile(micros, 1.0), micros.size());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: mirvo-file-latency --receiver plain|receive --rate N --blocks M --dir DIR\n"
               "                          [--mirvo-receive PATH] [--producer-cpu C] "
               "[--receiver-cpu C]\n"
               "       mirvo-file-latency plain FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "plain") return plain_receiver(argv[2]);
  LatencyOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char *value = argv[i + 1];
    if (arg == "--receiver")
      options.receiver = value;
    else if (arg == "--rate")
      options.rate = std::atof(value);
    else if (arg == "--blocks")
      options.blocks = std::atol(value);
    else if (arg == "--dir")
      options.dir = value;
    else if (arg == "--mirvo-receive")
      options.mirvo_receive = value;
    else if (arg == "--producer-cpu")
      options.producer_cpu = std::atoi(value);
    else if (arg == "--receiver-cpu")
      options.receiver_cpu = std::atoi(value);
    else
      return usage();
  }
  if (argc % 2 == 0 || (options.receiver != "plain" && options.receiver != "receive") ||
      options.rate <= 0 || options.rate > 1e6 || options.blocks <= kWarmUp ||
      options.blocks > 10'000'000 || options.dir.empty() ||
      (options.receiver == "receive" && options.mirvo_receive.empty()))
    return usage();
  return measure(options);
}
