/*
 * Turns the command line into Options, or into the status to exit with. The shared parser matches
 * arguments against kOptions and hands each match to apply, which stores the value or returns the
 * text of a usage error. Options that are not given keep the defaults of the struct.
 */
#include "options.h"

#include <cstdio>
#include <string>

#include "arguments.h"
#include "command_line.h"

namespace mirvo::soak {
namespace {

constexpr const char *kUsage =
    "Usage: mirvo-soak [OPTION]...\n"
    "Streams numbered, checksummed blocks from a host process using libmirvotransfer\n"
    "to this program's own server side, through many sessions ended in every way\n"
    "(bye connection, MIRVOtransferClose between blocks and racing with them, server\n"
    "disconnect, server reset). Checks that every block the library accepted arrived\n"
    "once and in order, and that the host's memory, descriptors and threads stay\n"
    "flat. Uses ports 3000 and 3001: run it inside a private network namespace\n"
    "(scripts/soak does).\n"
    "\n"
    "  --blocks N             blocks that must arrive in all (default 1000000)\n"
    "  --sessions-per-kind N  sessions of each kind at least (default 40)\n"
    "  --seed N               seed of the session plan (default 1)\n"
    "  --json FILE            also write the figures as JSON to FILE\n"
    "  --help                 show this help\n"
    "\n"
    "Exit status: 0 when every check passed, 1 when one failed, 2 usage error.\n";

enum Code { kBlocks = 1, kSessions, kSeed, kJson };

constexpr tools::OptionSpec kOptions[] = {
    {"blocks", true, kBlocks},
    {"sessions-per-kind", true, kSessions},
    {"seed", true, kSeed},
    {"json", true, kJson},
};

// nullopt means that the value was taken; a string is the message for the user.
std::optional<std::string> apply(Options &options, const tools::OptionSpec &option,
                                 const char *value) {
  // Handled before the number is parsed, since a path is the one value here that is not a count.
  if (option.code == kJson) {
    options.json_path = value;
    return std::nullopt;
  }
  const auto number = tools::parse_count(value);
  if (!number) return tools::needs(std::string("--") + option.name, "a whole number", value);
  // Zero is allowed: the number of sessions per kind then decides alone when the soak is finished.
  if (option.code == kBlocks) options.blocks = *number;
  if (option.code == kSessions) {
    // The session plan divides by this number to get its mean session length, so zero must not get
    // through.
    if (*number == 0) return "--sessions-per-kind must be at least 1";
    options.sessions_per_kind = *number;
  }
  if (option.code == kSeed) options.seed = *number;
  return std::nullopt;
}

}  // namespace

ParseResult parse_options(int argc, char **argv) {
  Options options;
  const auto status =
      tools::parse_command_line({"mirvo-soak", kUsage, kOptions}, argc, argv,
                                [&](const tools::OptionSpec &option, const char *value) {
                                  return apply(options, option, value);
                                });
  // A status means that the program ends here, so half-filled options are not passed on.
  if (status) return {std::nullopt, *status};
  return {options, 0};
}

}  // namespace mirvo::soak
