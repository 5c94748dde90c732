#include "options.h"

#include <cstdio>
#include <limits>
#include <string>

#include "arguments.h"
#include "command_line.h"
#include "wire_protocol.h"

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
    "  --version          print the version\n"
    "\n"
    "Exit status: 0 when the blocks were sent or the server ended the session,\n"
    "1 when the library failed to start or no server came, 2 usage error.\n";

enum Code { kAddress = 1, kBlocks, kRate, kOverlap, kVerbose, kTcpWind, kWait };

constexpr tools::OptionSpec kOptions[] = {
    {"address", true, kAddress},  {"blocks", true, kBlocks},    {"rate", true, kRate},
    {"overlap", false, kOverlap}, {"verbose", false, kVerbose}, {"tcpwind", true, kTcpWind},
    {"wait", true, kWait},
};

std::optional<std::string> apply(Options &options, int code, const char *value) {
  switch (code) {
    case kAddress:
      if (std::string(value).size() >= wire::kAddressSize)
        return "--address takes at most " + std::to_string(wire::kAddressSize - 1) + " characters";
      options.address = value;
      break;
    case kBlocks: {
      const auto count = tools::parse_count(value);
      if (!count) return tools::needs("--blocks", "a whole number", value);
      options.blocks = *count;
      break;
    }
    case kRate: {
      const auto rate = tools::parse_seconds(value, tools::Zero::allowed, 1e9);
      if (!rate) return tools::needs("--rate", "a number of blocks per second", value);
      options.rate = *rate;
      break;
    }
    case kOverlap: options.overlap = true; break;
    case kVerbose: options.verbose = true; break;
    case kTcpWind: {
      const auto bytes = tools::parse_count(value, 1, std::numeric_limits<int>::max());
      if (!bytes) return tools::needs("--tcpwind", "a number of bytes above 0", value);
      options.tcpwind = static_cast<int>(*bytes);
      break;
    }
    case kWait: {
      const auto wait = tools::parse_seconds(value, tools::Zero::refused, 1e6);
      if (!wait) return tools::needs("--wait", "a number of seconds above 0", value);
      options.wait = *wait;
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

ParseResult parse_options(int argc, char **argv) {
  Options options;
  const auto status =
      tools::parse_command_line({"mirvo-produce", kUsage, kOptions}, argc, argv,
                                [&](const tools::OptionSpec &option, const char *value) {
                                  return apply(options, option.code, value);
                                });
  if (status) return {std::nullopt, *status};
  return {options, 0};
}

}  // namespace mirvo::produce
