/*
 * A reader thread drains the two descriptors, which it owns and closes, and turns the text into a
 * tail of standard output, a capped error text and counts of certain lines. Other threads read the
 * texts as copies under mutex_ or sleep on accepting_changed_ until a count is reached. The thread
 * ends when both streams end or stop_ is set, and it sets stop_ itself on the way out, which is
 * how finish learns that everything was read.
 */
#include "host_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace mirvo::soak {
namespace {

constexpr std::size_t kTailSize = 16384;
constexpr std::size_t kErrorTextLimit = 65536;

}  // namespace

HostOutput::HostOutput(int stdout_fd, int stderr_fd)
    : reader_([this, stdout_fd, stderr_fd] { run(stdout_fd, stderr_fd); }) {}

HostOutput::~HostOutput() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

// The count is never reset, so times is a total since construction, not a number of further lines.
// False means the limit passed first.
bool HostOutput::wait_until_accepting(std::uint64_t times, Millis limit) {
  std::unique_lock lock(mutex_);
  return accepting_changed_.wait_for(lock, limit, [&] { return accepting_ >= times; });
}

std::string HostOutput::error_text() const {
  std::lock_guard lock(mutex_);
  return error_text_;
}

std::string HostOutput::last_lines() const {
  std::lock_guard lock(mutex_);
  return tail_;
}

// Unlike the destructor, this gives the reader up to limit to reach the end of both streams before
// stopping it.
void HostOutput::finish(Millis limit) {
  const auto deadline = Clock::now() + limit;
  while (reader_.joinable() && Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (stop_.load()) break;
    }
    std::this_thread::sleep_for(Millis(10));
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void HostOutput::take_line(std::string_view line) {
  if (line == "Waiting network connection request") {
    {
      std::lock_guard lock(mutex_);
      ++accepting_;
    }
    accepting_changed_.notify_all();
  } else if (line.starts_with("TcpWrite error at location 6")) {
    ++failed_writes_;
  } else if (line.starts_with("Fatal error") ||
             line.starts_with("TCP/IP clone socket creation failed") ||
             line.starts_with("TCP/IP server socket creation failed")) {
    ++fatal_lines_;
  }
}

// Stops by itself once both streams have ended (the host exited), or when
// asked to.
void HostOutput::run(int stdout_fd, int stderr_fd) {
  std::string partial;
  char buffer[65536];
  pollfd entries[2] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}};
  int open_streams = 2;
  while (open_streams > 0 && !stop_.load()) {
    const int ready = ::poll(entries, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(entries[i].fd);
        // poll ignores a negative descriptor, so the stream still open goes on alone.
        entries[i].fd = -1;
        --open_streams;
        continue;
      }
      const std::string_view text(buffer, static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      if (i == 1) {
        if (error_text_.size() < kErrorTextLimit)
          error_text_.append(text.substr(0, kErrorTextLimit));
        continue;
      }
      tail_.append(text);
      // Trimming waits for twice the size: 32000 bytes plus 1000 exceed 32768, so the oldest 16616
      // go and 16384 stay.
      if (tail_.size() > 2 * kTailSize) tail_.erase(0, tail_.size() - kTailSize);
      partial.append(text);
    }
    // Lines are scanned outside the lock: take_line takes it when it must.
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1)
      take_line(std::string_view(partial).substr(start, end - start));
    // An unfinished line stays until a later read brings its newline.
    partial.erase(0, start);
  }
  for (auto &entry : entries)
    if (entry.fd >= 0) ::close(entry.fd);
  std::lock_guard lock(mutex_);
  stop_ = true;
}

}  // namespace mirvo::soak
