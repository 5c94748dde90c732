#include "options.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "arguments.h"
#include "command_line.h"

namespace mirvo::receive {
namespace {

constexpr const char *kUsage =
    "Usage: mirvo-receive [OPTION]...\n"
    "Receive the data blocks a producer streams with libmirvotransfer.\n"
    "\n"
    "  --host HOST        producer host name or IPv4 address (default 127.0.0.1);\n"
    "                     several --host drain that many producers at once\n"
    "  --blocks N         stop after N blocks, end the session with a bye connection\n"
    "  --seconds S        stop S seconds after the first block, end the session with a bye\n"
    "  --out FILE         append every payload to FILE ('-': standard output); %h in FILE\n"
    "                     stands for the host, and several --host need it; a FILE\n"
    "                     ending in .h5 is made anew as HDF5 (datasets blocks and\n"
    "                     arrival_ns, readable while it grows) and must not exist\n"
    "  --exit             send CMD_EXIT at the end: the producer's data port stops serving\n"
    "  --no-address       skip asking port 3000 for the producer's address text\n"
    "  --verify           check the sequence numbers and checksums of mirvo-produce blocks\n"
    "  --timeout S        deadline of each step, however the producer paces its bytes:\n"
    "                     connecting, each reply, each whole message, the bye (default 30;\n"
    "                     above 2147483, about 24.8 days: no limit)\n"
    "  --wait S           retry refused connections for up to S seconds (default 0)\n"
    "  --quiet            print errors only: no address, progress or summary\n"
    "  --http ADDRESS     serve a status page, /metrics and /status.json on ADDRESS\n"
    "                     (IPv4:PORT or [IPv6]:PORT, such as 127.0.0.1:9464) while it runs\n"
    "  --help             show this help\n"
    "  --version          print the version\n"
    "\n"
    "SIGINT or SIGTERM ends every session with a bye, giving each producer 1 s to\n"
    "close, and prints the summaries; a second one ends at once, printing what has\n"
    "arrived.\n"
    "\n"
    "Exit status: 0 success (with several --host: of every producer), 1 connection or\n"
    "protocol failure, a stream that ended without an end-of-data message, a producer\n"
    "that ignored the bye of a stop, failed verification or a second interrupt,\n"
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
  kHttp
};

constexpr tools::OptionSpec kOptions[] = {
    {"host", true, kHost},      {"blocks", true, kBlocks},   {"seconds", true, kSeconds},
    {"out", true, kOut},        {"exit", false, kExit},      {"no-address", false, kNoAddress},
    {"verify", false, kVerify}, {"timeout", true, kTimeout}, {"wait", true, kWait},
    {"quiet", false, kQuiet},   {"http", true, kHttp},
};

std::optional<std::string> apply(Options &options, const tools::OptionSpec &option,
                                 const char *value) {
  switch (option.code) {
    case kHost:
      if (*value == '\0') return "--host needs a host name or address";
      if (std::find(options.hosts.begin(), options.hosts.end(), value) != options.hosts.end())
        return "--host " + tools::quoted(value) + " given twice";
      options.hosts.emplace_back(value);
      break;
    case kBlocks: {
      const auto count = tools::parse_count(value, 1);
      if (!count) return tools::needs("--blocks", "a whole number above 0", value);
      options.blocks = *count;
      break;
    }
    case kSeconds:
    case kTimeout:
    case kWait: {
      const auto zero = option.code == kWait ? tools::Zero::allowed : tools::Zero::refused;
      // Any time-out is taken; one beyond what can be waited means none.
      const double most = option.code == kTimeout ? std::numeric_limits<double>::max() : 1e6;
      const auto seconds = tools::parse_seconds(value, zero, most);
      if (!seconds)
        return tools::needs(std::string("--") + option.name,
                            zero == tools::Zero::allowed ? "a number of seconds"
                                                         : "a number of seconds above 0",
                            value);
      (option.code == kSeconds   ? options.seconds
       : option.code == kTimeout ? options.timeout
                                 : options.wait) = *seconds;
      break;
    }
    case kOut:
      if (*value == '\0') return "--out needs a file name or '-'";
      options.out = value;
      break;
    case kExit: options.exit = true; break;
    case kNoAddress: options.address = false; break;
    case kVerify: options.verify = true; break;
    case kQuiet: options.quiet = true; break;
    case kHttp: {
      auto address = web::parse_listen_address(value);
      if (!address) return "--http " + address.error();
      options.http = std::move(address).value();
      break;
    }
  }
  return std::nullopt;
}

// Several producers need a file each: the pattern must tell them apart.
std::optional<std::string> check_fan_in(const Options &options) {
  if (options.hosts.size() < 2 || !options.out) return std::nullopt;
  if (*options.out == "-") return "--out - takes one --host only";
  if (options.out->find(kHostField) == std::string::npos)
    return "--out needs " + std::string(kHostField) + " in the file name with several --host";
  return std::nullopt;
}

}  // namespace

std::string output_path(const std::string &pattern, const std::string &host) {
  std::string path;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '%' && at + 1 < pattern.size() &&
        (pattern[at + 1] == 'h' || pattern[at + 1] == '%')) {
      path += pattern[at + 1] == 'h' ? host : "%";
      ++at;
      continue;
    }
    path += pattern[at];
  }
  return path;
}

ParseResult parse_options(int argc, char **argv) {
  Options options;
  const auto status =
      tools::parse_command_line({"mirvo-receive", kUsage, kOptions}, argc, argv,
                                [&](const tools::OptionSpec &option, const char *value) {
                                  return apply(options, option, value);
                                });
  if (status) return {std::nullopt, *status};
  if (options.hosts.empty()) options.hosts.emplace_back("127.0.0.1");
  if (const auto error = check_fan_in(options))
    return {std::nullopt, tools::report_usage_error("mirvo-receive", *error)};
  return {options, 0};
}

}  // namespace mirvo::receive
