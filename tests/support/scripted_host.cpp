/*
 * Lets a test run named commands inside a forked child, over two pipes. The down pipe carries a
 * length byte and then the name; the up pipe carries an int count and then that many ints. send()
 * and answer_all() are the parent's halves, serve() the child's loop. Answers do not say which
 * command they belong to, so they must be collected in the order the commands were sent.
 */
#include "scripted_host.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace mirvo::test {
namespace {

// The child's ends of its channel.
int child_in = -1, child_out = -1;

bool write_all(int fd, const void *data, std::size_t n) {
  const auto *bytes = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t done = ::write(fd, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// False on the end of the channel or when nothing came within `limit`.
bool read_all(int fd, void *into, std::size_t n, Millis limit, bool *ended) {
  auto *bytes = static_cast<char *>(into);
  // One deadline covers all n bytes, however many pieces they come in.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  *ended = false;
  while (n > 0) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    // Once the deadline has passed this polls with zero, so bytes already waiting are still taken.
    // A closed writer also makes the pipe ready, and the read then returns 0 and sets *ended.
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    const ssize_t got = ::read(fd, bytes, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *ended = true;
      return false;
    }
    bytes += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

ScriptChannel::ScriptChannel() {
  if (::pipe(down) != 0 || ::pipe(up) != 0) {
    std::perror("ScriptedHost: no pipe");
    std::abort();
  }
}

// ScriptChannel is the first base class, so the pipes exist before HostProcess forks. Each side
// then closes the ends it does not use: a child that kept down[1] would never see the parent hang
// up, and a parent that kept up[1] would never see the child end.
ScriptedHost::ScriptedHost(std::function<int()> body)
    : HostProcess([this, body = std::move(body)] {
        ::close(down[1]);
        ::close(up[0]);
        // Kept in globals because serve() is static and has no object to ask.
        child_in = down[0];
        child_out = up[1];
        return body();
      }) {
  ::close(down[0]);
  ::close(up[1]);
  down[0] = up[1] = -1;
}

ScriptedHost::~ScriptedHost() {
  hang_up();
  ::close(up[0]);
}

void ScriptedHost::send(std::string_view command) {
  asked_ = command;
  // One byte holds the length, so names end at 255 characters; a longer one is refused before
  // anything is written, which keeps the channel in step.
  const auto length = static_cast<std::uint8_t>(command.size());
  if (command.size() > 255 || !write_all(down[1], &length, 1) ||
      !write_all(down[1], command.data(), command.size()))
    std::fprintf(stderr, "ScriptedHost: cannot name \"%.*s\"\n", static_cast<int>(command.size()),
                 command.data());
}

std::optional<ScriptedHost::Values> ScriptedHost::answer_all(Millis limit) {
  bool ended = false;
  int count = 0;
  Values values;
  if (read_all(up[0], &count, sizeof count, limit, &ended) && count >= 0) {
    values.resize(static_cast<std::size_t>(count));
    // A count of 0 is a valid, empty answer with nothing more to read.
    if (count == 0 || read_all(up[0], values.data(), values.size() * sizeof(int), limit, &ended))
      return values;
  }
  const std::string what = "the answer to \"" + asked_ + "\"";
  if (ended)
    std::fprintf(stderr, "host: ended without %s\n", what.c_str());
  else
    report_expired("host", what, limit);
  return std::nullopt;
}

std::optional<ScriptedHost::Values> ScriptedHost::run_all(std::string_view command, Millis limit) {
  send(command);
  return answer_all(limit);
}

std::optional<int> ScriptedHost::answer(Millis limit) {
  const auto values = answer_all(limit);
  // A command that answers with no values gives nullopt here as well; run_all() can tell that from
  // a missing answer.
  if (!values || values->empty()) return std::nullopt;
  return values->front();
}

std::optional<int> ScriptedHost::run(std::string_view command, Millis limit) {
  send(command);
  return answer(limit);
}

std::optional<int> ScriptedHost::quit(Millis limit) {
  // serve() tests for this name before it looks in the map, so a command registered as "quit" is
  // never run.
  send(quit_command);
  return wait_exit(limit);
}

void ScriptedHost::hang_up() {
  if (down[1] >= 0) ::close(down[1]);
  // Lets the destructor call this again after a test already has.
  down[1] = -1;
}

int ScriptedHost::serve(const Commands &commands, Millis idle) {
  for (;;) {
    bool ended = false;
    std::uint8_t length = 0;
    std::string name;
    // The host ends with 0 when the parent has gone and with 20 when it stayed silent for the
    // whole idle time.
    if (!read_all(child_in, &length, 1, idle, &ended)) return ended ? 0 : 20;
    name.resize(length);
    if (!read_all(child_in, name.data(), length, idle, &ended)) return ended ? 0 : 20;
    if (name == quit_command) return 0;
    const auto command = commands.find(name);
    if (command == commands.end()) {
      std::fprintf(stderr, "ScriptedHost: no command \"%s\"\n", name.c_str());
      return 20;
    }
    // Commands run one at a time on this thread; a name sent meanwhile waits in the pipe.
    const Values values = command->second();
    const int count = static_cast<int>(values.size());
    if (!write_all(child_out, &count, sizeof count) ||
        !write_all(child_out, values.data(), values.size() * sizeof(int)))
      return 0;
  }
}

}  // namespace mirvo::test
