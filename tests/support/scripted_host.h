#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_process.h"

namespace mirvo::test {

// The pipes between a scripted host and its test, made before the fork.
struct ScriptChannel {
  ScriptChannel();
  int down[2] = {-1, -1}, up[2] = {-1, -1};
};

// A host process the test drives by name: the child's body sets the host up
// and ends in serve(), which runs each command the parent names and sends
// back the values it answers with.
class ScriptedHost : private ScriptChannel, public HostProcess {
 public:
  using Values = std::vector<int>;
  using Command = std::function<Values()>;
  using Commands = std::map<std::string, Command, std::less<>>;

  // `body` runs in the child; what it returns is the host's exit status.
  explicit ScriptedHost(std::function<int()> body);
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost &) = delete;
  ScriptedHost &operator=(const ScriptedHost &) = delete;

  // Runs `command` in the host: its first value, or all of them; nullopt
  // (said on stderr) when the host did not answer within `limit`.
  std::optional<int> run(std::string_view command, Millis limit = answer_limit);
  std::optional<Values> run_all(std::string_view command, Millis limit = answer_limit);
  // The two halves of run, for a command that waits on what the test does
  // meanwhile.
  void send(std::string_view command);
  std::optional<int> answer(Millis limit = answer_limit);
  std::optional<Values> answer_all(Millis limit = answer_limit);
  // Asks the host to end; its exit status.
  std::optional<int> quit(Millis limit = library_limit);
  // Names no more commands: the host's serve() returns 0.
  void hang_up();

  // Child side. Runs the named commands until "quit" or the end of the
  // channel (0: the parent hung up or went away); 20 for an unknown command
  // or when nothing is named for `idle`.
  static constexpr std::string_view quit_command = "quit";
  static int serve(const Commands &commands, Millis idle = 180s);

 private:
  std::string asked_;  // the command whose answer is awaited
};

}  // namespace mirvo::test
