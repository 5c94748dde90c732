#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <limits>
#include <string>

#include "arguments.h"
#include "mirvotransfer.h"

namespace mirvo::produce {
namespace {

constexpr const char *kUsage =
    "Usage: mirvo-produce [OPTION]...\n"
    "Stream numbered, checksummed blocks through libmirvotransfer to a server\n"
    "such as mirvo-receive. The library's console output goes to standard output,\n"
    "this program's own lines to standard error.\n"
    "\n"
    "  --address TEXT     address text handed out on port 3000 (default: the host name)\n"
    "  --blocks N         blocks to send (default 100000; 0: until the server ends the session)\n"
    "  --rate R           at most R blocks per second (default 0: as fast as possible)\n"
    "  --overlap          overlap mode: fill the next of two buffers while one is sent\n"
    "  --verbose          turn on the library's verbose trace lines\n"
    "  --tcpwind BYTES    socket buffer size and largest chunk of the library's sockets\n"
    "  --wait S           wait at most S seconds for a server session (default 300)\n"
    "  --help             show this help\n"
    "\n"
    "Exit status: 0 when the blocks were sent or the server ended the session,\n"
    "1 when the library failed to start or no server came, 2 usage error.\n";

enum Code { kAddress = 1, kBlocks, kRate, kOverlap, kVerbose, kTcpWind, kWait, kHelp };

constexpr option kLongOptions[] = {
    {"address", required_argument, nullptr, kAddress},
    {"blocks", required_argument, nullptr, kBlocks},
    {"rate", required_argument, nullptr, kRate},
    {"overlap", no_argument, nullptr, kOverlap},
    {"verbose", no_argument, nullptr, kVerbose},
    {"tcpwind", required_argument, nullptr, kTcpWind},
    {"wait", required_argument, nullptr, kWait},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

ParseResult usage_error(const std::string &message) {
  return {std::nullopt, tools::report_usage_error("mirvo-produce", message)};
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
      case kAddress:
        if (std::string(optarg).size() >= MIRVO_ADDRESS_SIZE)
          return usage_error("--address takes at most " + std::to_string(MIRVO_ADDRESS_SIZE - 1) +
                             " characters");
        options.address = optarg;
        break;
      case kBlocks: {
        const auto count = tools::parse_count(optarg);
        if (!count) return usage_error(tools::needs("--blocks", "a whole number", optarg));
        options.blocks = *count;
        break;
      }
      case kRate: {
        const auto rate = tools::parse_seconds(optarg, tools::Zero::allowed, 1e9);
        if (!rate)
          return usage_error(tools::needs("--rate", "a number of blocks per second", optarg));
        options.rate = *rate;
        break;
      }
      case kOverlap: options.overlap = true; break;
      case kVerbose: options.verbose = true; break;
      case kTcpWind: {
        const auto bytes = tools::parse_count(optarg, 1, std::numeric_limits<int>::max());
        if (!bytes)
          return usage_error(tools::needs("--tcpwind", "a number of bytes above 0", optarg));
        options.tcpwind = static_cast<int>(*bytes);
        break;
      }
      case kWait: {
        const auto wait = tools::parse_seconds(optarg, tools::Zero::refused, 1e6);
        if (!wait)
          return usage_error(tools::needs("--wait", "a number of seconds above 0", optarg));
        options.wait = *wait;
        break;
      }
      case kHelp: std::fputs(kUsage, stdout); return {std::nullopt, 0};
      default: return usage_error(tools::getopt_error(code, argv[optind - 1]));
    }
  }
  if (optind < argc) return usage_error("unexpected argument " + tools::quoted(argv[optind]));
  return {options, 0};
}

}  // namespace mirvo::produce
