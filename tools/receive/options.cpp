#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <string>

#include "arguments.h"

namespace mirvo::receive {
namespace {

constexpr const char *kUsage =
    "Usage: mirvo-receive [OPTION]...\n"
    "Receive the data blocks a producer streams with libmirvotransfer.\n"
    "\n"
    "  --host HOST        producer host name or IPv4 address (default 127.0.0.1)\n"
    "  --blocks N         stop after N blocks, end the session with a bye connection\n"
    "  --seconds S        stop S seconds after the first block, end the session with a bye\n"
    "  --out FILE         append every payload to FILE ('-': standard output)\n"
    "  --exit             send CMD_EXIT at the end: the producer's data port stops serving\n"
    "  --no-address       skip asking port 3000 for the producer's address text\n"
    "  --verify           check the sequence numbers and checksums of mirvo-produce blocks\n"
    "  --timeout S        longest wait for a connection or the producer's next bytes (default 30)\n"
    "  --wait S           retry refused connections for up to S seconds (default 0)\n"
    "  --quiet            print errors only: no address, progress or summary\n"
    "  --help             show this help\n"
    "\n"
    "Exit status: 0 success, 1 connection or protocol failure or failed verification,\n"
    "2 usage error.\n";

enum Code {
  kHost = 1,
  kBlocks,
  kSeconds,
  kOut,
  kExit,
  kNoAddress,
  kVerify,
  kTimeout,
  kWait,
  kQuiet,
  kHelp
};

constexpr option kLongOptions[] = {
    {"host", required_argument, nullptr, kHost},
    {"blocks", required_argument, nullptr, kBlocks},
    {"seconds", required_argument, nullptr, kSeconds},
    {"out", required_argument, nullptr, kOut},
    {"exit", no_argument, nullptr, kExit},
    {"no-address", no_argument, nullptr, kNoAddress},
    {"verify", no_argument, nullptr, kVerify},
    {"timeout", required_argument, nullptr, kTimeout},
    {"wait", required_argument, nullptr, kWait},
    {"quiet", no_argument, nullptr, kQuiet},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

ParseResult usage_error(const std::string &message) {
  return {std::nullopt, tools::report_usage_error("mirvo-receive", message)};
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
      case kHost:
        if (*optarg == '\0') return usage_error("--host needs a host name or address");
        options.host = optarg;
        break;
      case kBlocks: {
        const auto count = tools::parse_count(optarg, 1);
        if (!count) return usage_error(tools::needs("--blocks", "a whole number above 0", optarg));
        options.blocks = *count;
        break;
      }
      case kSeconds:
      case kTimeout:
      case kWait: {
        const auto zero = code == kWait ? tools::Zero::allowed : tools::Zero::refused;
        const auto value = tools::parse_seconds(optarg, zero, 1e6);
        const char *name = code == kSeconds   ? "--seconds"
                           : code == kTimeout ? "--timeout"
                                              : "--wait";
        if (!value)
          return usage_error(tools::needs(
              name,
              zero == tools::Zero::allowed ? "a number of seconds" : "a number of seconds above 0",
              optarg));
        (code == kSeconds   ? options.seconds
         : code == kTimeout ? options.timeout
                            : options.wait) = *value;
        break;
      }
      case kOut:
        if (*optarg == '\0') return usage_error("--out needs a file name or '-'");
        options.out = optarg;
        break;
      case kExit: options.exit = true; break;
      case kNoAddress: options.address = false; break;
      case kVerify: options.verify = true; break;
      case kQuiet: options.quiet = true; break;
      case kHelp: std::fputs(kUsage, stdout); return {std::nullopt, 0};
      default: return usage_error(tools::getopt_error(code, argv[optind - 1]));
    }
  }
  if (optind < argc) return usage_error("unexpected argument " + tools::quoted(argv[optind]));
  return {options, 0};
}

}  // namespace mirvo::receive
