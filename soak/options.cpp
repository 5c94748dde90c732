#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <string>

#include "arguments.h"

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

enum Code { kBlocks = 1, kSessions, kSeed, kJson, kHelp };

constexpr option kLongOptions[] = {
    {"blocks", required_argument, nullptr, kBlocks},
    {"sessions-per-kind", required_argument, nullptr, kSessions},
    {"seed", required_argument, nullptr, kSeed},
    {"json", required_argument, nullptr, kJson},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

ParseResult usage_error(const std::string &message) {
  return {std::nullopt, tools::report_usage_error("mirvo-soak", message)};
}

}  // namespace

ParseResult parse_options(int argc, char **argv) {
  Options options;
  opterr = 0;
  optind = 1;
  for (;;) {
    const int code = getopt_long(argc, argv, ":", kLongOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case kBlocks:
      case kSessions:
      case kSeed: {
        const auto value = tools::parse_count(optarg);
        if (!value)
          return usage_error(tools::needs(std::string("--") + kLongOptions[code - 1].name,
                                          "a whole number", optarg));
        if (code == kBlocks) options.blocks = *value;
        if (code == kSessions) {
          if (*value == 0) return usage_error("--sessions-per-kind must be at least 1");
          options.sessions_per_kind = *value;
        }
        if (code == kSeed) options.seed = *value;
        break;
      }
      case kJson: options.json_path = optarg; break;
      case kHelp: std::fputs(kUsage, stdout); return {std::nullopt, 0};
      default: return usage_error(tools::getopt_error(code, argv[optind - 1]));
    }
  }
  if (optind < argc) return usage_error("unexpected argument " + tools::quoted(argv[optind]));
  return {options, 0};
}

}  // namespace mirvo::soak
