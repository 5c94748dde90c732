#include "control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace mirvo::service {
namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<sockaddr_un> make_address(const std::filesystem::path &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path)
    return Status::failure(0, "the control socket path " + text + " is too long for a Unix socket");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// `what` and the system's reason from errno.
Status system_failure(const std::string &what) {
  const int cause = errno;
  return Status::failure(cause, what + ": " + std::strerror(cause));
}

// A connected socket to `path`, or -1 with errno set.
int connect_to(const sockaddr_un &address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<ControlSocket>> ControlSocket::open(const std::filesystem::path &path,
                                                           Text text) {
  const Result<sockaddr_un> made = make_address(path);
  if (!made) return made.status();
  const sockaddr_un &address = made.value();
  // A socket left by a service that died is removed; one that answers
  // belongs to a service still running on the same data directory.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode))
      return Status::failure(0, path.string() + " exists and is not a socket");
    const int other = connect_to(address);
    if (other >= 0) {
      ::close(other);
      return Status::failure(0, "another mirvod already serves " + path.parent_path().string() +
                                    " (" + path.string() + " answers)");
    }
    ::unlink(path.c_str());
  }
  Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return system_failure("cannot create the control socket");
  // The service's group may ask (the unit's Group=, whose members read the
  // runs too); nobody else may connect.
  const mode_t saved = ::umask(0117);
  const int bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
  ::umask(saved);
  if (bound != 0 || ::chmod(path.c_str(), 0660) != 0 || ::listen(listener.get(), 16) != 0)
    return system_failure("cannot listen on " + path.string());
  return {
      std::unique_ptr<ControlSocket>(new ControlSocket(path, listener.release(), std::move(text)))};
}

ControlSocket::ControlSocket(std::filesystem::path path, int listener, Text text)
    : path_(std::move(path)), listener_(listener), text_(std::move(text)) {
  thread_ = std::thread([this] { serve(); });
}

ControlSocket::~ControlSocket() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

void ControlSocket::serve() {
  while (!stop_.load()) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 200) != 1) continue;
    Descriptor peer(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) continue;
    // A reader that does not read cannot hold the service: the text is
    // small and every send gives up after a second.
    const timeval limit{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string text = text_();
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(peer.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
}

Result<std::string> read_control_socket(const std::filesystem::path &path) {
  const Result<sockaddr_un> address = make_address(path);
  if (!address) return address.status();
  Descriptor fd(connect_to(address.value()));
  if (fd.get() < 0) return system_failure("no mirvod answers on " + path.string());
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0)
      return Status::failure(0, "mirvod on " + path.string() + " did not answer within 5 s");
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure("cannot read " + path.string());
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 24))
      return Status::failure(0, "mirvod on " + path.string() + " sent too much");
  }
}

}  // namespace mirvo::service
