#include "payload_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace mirvo::receive {
namespace {

std::FILE *open_append(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
  std::FILE *file = ::fdopen(fd, "a");
  if (file == nullptr) {
    ::close(fd);
    throw Failure("cannot open " + path + ": " + std::strerror(errno));
  }
  return file;
}

}  // namespace

PayloadOutput::PayloadOutput(const std::string &path)
    : name_(path == "-" ? "standard output" : path),
      file_(path == "-" ? stdout : open_append(path)), owned_(path != "-") {
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
}

PayloadOutput::~PayloadOutput() {
  if (owned_) std::fclose(file_);
}

void PayloadOutput::write(const unsigned char *payload, std::size_t size) {
  if (std::fwrite(payload, 1, size, file_) != size)
    throw Failure("cannot write to " + name_ + ": " + std::strerror(errno));
}

void PayloadOutput::finish() {
  if (std::fflush(file_) != 0)
    throw Failure("cannot write to " + name_ + ": " + std::strerror(errno));
}

}  // namespace mirvo::receive
