#include "log.h"

// The fields name what a line is about; the place in log.cpp says nothing.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace mirvo::service {
namespace {

std::atomic<bool> as_service{false};

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it gives
// the service; a child whose standard error went elsewhere inherits the
// variable, hence the comparison.
bool stderr_is_journal() {
  const char *stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t device = 0, inode = 0;
  char end = 0;
  if (std::sscanf(stream, "%ju:%ju%c", &device, &inode, &end) != 2) return false;
  struct stat status {};
  if (::fstat(2, &status) != 0) return false;
  return static_cast<std::uintmax_t>(status.st_dev) == device &&
         static_cast<std::uintmax_t>(status.st_ino) == inode;
}

// The journal's native protocol rather than "<N>" prefixes on the stream:
// only it carries the PRODUCER= and RUN= fields that `journalctl
// PRODUCER=daq-1` selects on. Where its socket is missing (a container
// given only the stream), sd_journal_sendv drops lines without a word, so
// the stream and its prefixes are used instead; a line the socket refuses
// goes to the stream too.
bool journal_socket() {
  struct stat status {};
  return ::stat("/run/systemd/journal/socket", &status) == 0 && S_ISSOCK(status.st_mode);
}

bool send_to_journal(Level level, const std::string &text, const LogSubject &subject) {
  std::vector<std::string> fields{"MESSAGE=" + text,
                                  "PRIORITY=" + std::to_string(static_cast<int>(level)),
                                  "SYSLOG_IDENTIFIER=mirvod"};
  if (!subject.producer.empty()) fields.push_back("PRODUCER=" + std::string(subject.producer));
  if (subject.run) fields.push_back("RUN=" + std::to_string(*subject.run));
  std::vector<iovec> parts;
  for (std::string &field : fields) parts.push_back({field.data(), field.size()});
  return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ ", static_cast<int>(ms % 1000));
  return text;
}

const char *level_word(Level level, bool service) {
  if (level == Level::warning) return "warning: ";
  // A command's messages are its errors, in the usual "program: text" form.
  if (level == Level::error && service) return "error: ";
  return "";
}

}  // namespace

void log_as_service() { as_service = true; }

void log_line(Level level, const std::string &text, const LogSubject &subject) {
  static const bool journal = stderr_is_journal();
  static const bool native = journal && journal_socket();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (journal) {
    if (!native || !send_to_journal(level, text, subject))
      std::fprintf(stderr, "<%d>%s\n", static_cast<int>(level), text.c_str());
  } else {
    const bool service = as_service;
    std::fprintf(stderr, "%smirvod: %s%s\n", service ? utc_timestamp().c_str() : "",
                 level_word(level, service), text.c_str());
  }
  std::fflush(stderr);
}

}  // namespace mirvo::service
