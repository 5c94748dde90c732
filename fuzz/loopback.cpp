/*
 * Gives the fuzz harnesses the peer's end of a TCP connection and checks that abort the process. A
 * harness usually opens a socket with connect_to, writes with send_all, then drains it with
 * read_until_closed or cuts it with close_with_reset. The caller owns the descriptor and closes
 * it, except after close_with_reset, which does so itself.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mirvotransfer.h"

// The host routines: the harnesses have no message service.
extern "C" int msgDefineMessage(int, int, int, int, const char *) { return 0; }
extern "C" void signal_block(void) {}

namespace mirvo::fuzz {

void fail(const char *what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

// Each side shows at most 96 bytes: a 100-byte string prints 96, an ellipsis and its full size, so
// a difference further on stays invisible.
void expect_bytes(const Bytes &actual, const Bytes &expected, const char *what) {
  if (actual == expected) return;
  for (const auto *bytes : {&expected, &actual}) {
    std::fprintf(stderr, "%s:", bytes == &expected ? "expected" : "actual  ");
    for (std::size_t i = 0; i < bytes->size() && i < 96; ++i)
      std::fprintf(stderr, " %02x", (*bytes)[i]);
    std::fprintf(stderr, "%s (%zu bytes)\n", bytes->size() > 96 ? " ..." : "", bytes->size());
  }
  fail(what);
}

// The calling thread counts too, so the result is at least 1 and fuzz/data_port.cpp can use 0 for
// "not yet taken".
int thread_count() {
  DIR *tasks = ::opendir("/proc/self/task");
  expect(tasks != nullptr, "no /proc/self/task");
  int count = 0;
  while (const dirent *entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(tasks);
  return count;
}

void silence_stdout() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

int connect_to(int port, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A failed connect leaves the socket in an unspecified state, so each attempt gets a new one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    expect(fd >= 0, "socket() failed");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0) return fd;
    ::close(fd);
    expect(std::chrono::steady_clock::now() < deadline, "nobody listens on the port");
    std::this_thread::sleep_for(Millis(10));
  }
}

bool send_all(int fd, const std::uint8_t *data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would kill
    // the process.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The limit covers the whole read, not each wait. Bytes collected before a time-out stay in
// `into`, so the Reader in fuzz/data_port.cpp can call this in 20 ms slices without losing data.
bool read_until_closed(int fd, Millis limit, Bytes *into) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t buffer[MIRVO_MESSAGE_SIZE];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
    if (into != nullptr) into->insert(into->end(), buffer, buffer + got);
  }
}

// Lingering switched on with a zero timeout makes close drop unsent data and send a reset instead
// of a FIN.
void close_with_reset(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

}  // namespace mirvo::fuzz
