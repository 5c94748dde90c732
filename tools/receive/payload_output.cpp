#include "payload_output.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

namespace mirvo::receive {
namespace {

std::string blocks_text(std::uint64_t blocks) {
  return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

// The name must be longer than the suffix, so a path of just ".h5" is an ordinary file.
bool is_hdf5_name(const std::string &path) {
  return path.size() > 3 && path.compare(path.size() - 3, 3, ".h5") == 0;
}

int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

PayloadOutput::PayloadOutput(const std::string &path)
    : name_(path == "-" ? "standard output" : path) {}

Result<std::unique_ptr<PayloadOutput>> PayloadOutput::open(const std::string &path,
                                                           const std::string &host) {
  std::unique_ptr<PayloadOutput> output(new PayloadOutput(path));
  if (is_hdf5_name(path)) {
    output->run_.producer = host;
    output->run_.started_ns = realtime_ns();
    auto created = store::Hdf5BlockFile::create(path, output->run_, store::Hdf5Settings{});
    if (!created) return created.status();
    output->hdf5_ = std::move(created).value();
    return output;
  }
  if (path == "-") {
    output->fd_ = STDOUT_FILENO;
    return output;
  }
  output->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output->fd_ < 0) {
    const int cause = errno;
    return Status::failure(cause, "cannot open " + path + ": " + std::strerror(cause));
  }
  output->owned_ = true;
  return output;
}

PayloadOutput::~PayloadOutput() {
  if (owned_) ::close(fd_);
}

Status PayloadOutput::write(const unsigned char *payload, std::size_t size) {
  if (hdf5_) {
    const Status appended = hdf5_->append(std::as_bytes(std::span(payload, size)), realtime_ns());
    if (!appended)
      return Status::failure(appended.error_number,
                             appended.text + " (" + blocks_text(written_) + " written)");
    ++written_;
    // Readers of the file see the rows once flushed, about every second.
    if (const int64_t now = realtime_ns(); now - last_flush_ns_ >= 1'000'000'000) {
      if (Status flushed = hdf5_->flush(); !flushed) return flushed;
      last_flush_ns_ = now;
    }
    return Status::success();
  }
  // A short write (a signal, a pipe's reader taking part) goes on with the rest.
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd_, payload + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error_number = n < 0 ? errno : 0;
      const std::string cause = n < 0 ? std::strerror(error_number) : "nothing written";
      // A file keeps whole blocks only: the part of this one that went out goes.
      if (done != 0 && owned_) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end >= static_cast<off_t>(done) &&
            ::ftruncate(fd_, end - static_cast<off_t>(done)) != 0)
          return Status::failure(error_number, "cannot write to " + name_ + ": " + cause +
                                                   "; half a block left at its end");
      }
      return Status::failure(error_number, "cannot write to " + name_ + ": " + cause + " (" +
                                               blocks_text(written_) + " written whole)");
    }
    done += static_cast<std::size_t>(n);
  }
  ++written_;
  return Status::success();
}

Status PayloadOutput::finish() {
  if (!hdf5_) return Status::success();  // every block went out with its own write
  // How the session ended is the report's to say; the file tells its end and blocks.
  run_.ended_ns = realtime_ns();
  run_.blocks = hdf5_->rows();
  return hdf5_->close(run_);
}

}  // namespace mirvo::receive
