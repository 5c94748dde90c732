#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::service {

// The priorities of sd-daemon(3), which `journalctl -p` filters on.
enum class Level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// What a line is about: the journal's PRODUCER= and RUN= fields.
struct LogSubject {
  LogSubject(std::string_view name = {}, std::optional<std::uint64_t> number = {})
      : producer(name), run(number) {}
  std::string_view producer;
  std::optional<std::uint64_t> run;
};

// One line per event; whole lines never mix between threads. When standard
// error is the journal (JOURNAL_STREAM names it), the line goes to the
// journal with its priority and subject; otherwise to standard error as
// "mirvod: <text>", with "warning: " (and, for the service, "error: ")
// before the text.
void log_line(Level level, const std::string &text, const LogSubject &subject = {});

// From here on the lines are the service's log rather than a command's
// messages: on a terminal each starts with its UTC time, to the millisecond.
void log_as_service();

}  // namespace mirvo::service
