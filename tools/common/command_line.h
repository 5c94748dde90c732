#pragma once

// The option loop every tool runs: long options only, --help printing the
// usage, --version printing "<program> <version>", a usage error reported as one line and a hint,
// no stray arguments.

#include <functional>
#include <optional>
#include <span>
#include <string>

namespace mirvo::tools {

struct OptionSpec {
  const char *name;  // without the leading "--"
  bool takes_value;
  int code;  // above 0; what the handler is told
};

struct CommandLine {
  const char *program;                  // "mirvo-receive", for messages
  const char *usage;                    // printed on standard output for --help
  std::span<const OptionSpec> options;  // --help and --version are always accepted as well
};

// Called for each option in the order given, with its value (nullptr for an
// option without one). Returns the text of a usage error, or nothing.
using OptionHandler =
    std::function<std::optional<std::string>(const OptionSpec &option, const char *value)>;

// Nothing when the caller should go on; otherwise the exit status: 0 after
// --help or --version, 2 after a usage error (already reported on standard error).
std::optional<int> parse_command_line(const CommandLine &line, int argc, char **argv,
                                      const OptionHandler &handle);

}  // namespace mirvo::tools
