#include "options.h"

#include <sstream>

#include "arguments.h"
#include "command_line.h"
#include "producer_name.h"

namespace mirvo::consume {
namespace {

constexpr const char *kUsage =
    "Usage: mirvo-consume --durable NAME [OPTION]...\n"
    "Read the runs that receiving services publish into a JetStream stream.\n"
    "\n"
    "  --durable NAME     the durable consumer to read with; a restart with the same\n"
    "                     name goes on after the last message written\n"
    "  --servers URLS     comma-separated server URLs (default nats://127.0.0.1:4222)\n"
    "  --stream NAME      the stream (default MIRVO)\n"
    "  --producer P       only producer P's runs\n"
    "  --from-start       a new durable starts at the stream's first message (default:\n"
    "                     at the next one published)\n"
    "  --verify           check mirvo-produce's stamps, each run's indexes and repeats\n"
    "  --out PATTERN      write each run's payloads, in index order, to a file of its\n"
    "                     own: %p stands for the producer, %r for the run, %% for a %\n"
    "  --idle S           stop after S seconds without a message (default: until stopped)\n"
    "  --ack-wait S       a new durable redelivers what a reader took and did not\n"
    "                     acknowledge after S seconds (default 5)\n"
    "  --quiet            print errors only: no run lines or summary\n"
    "  --help             show this help\n"
    "  --version          print the version\n"
    "\n"
    "A message is acknowledged only once it is written. An existing durable goes on\n"
    "as it was made. Exit status: 0 every ended run whole (and verified), 1 a\n"
    "connection failure, a write error, a run not whole, a duplicate or failed\n"
    "verification, 2 usage error.\n";

enum Code {
  kDurable = 1,
  kServers,
  kStream,
  kProducer,
  kFromStart,
  kVerify,
  kOut,
  kIdle,
  kAckWait,
  kQuiet
};

constexpr tools::OptionSpec kOptions[] = {
    {"durable", true, kDurable},
    {"servers", true, kServers},
    {"stream", true, kStream},
    {"producer", true, kProducer},
    {"from-start", false, kFromStart},
    {"verify", false, kVerify},
    {"out", true, kOut},
    {"idle", true, kIdle},
    {"ack-wait", true, kAckWait},
    {"quiet", false, kQuiet},
};

// Consumer and stream names are single subject tokens.
bool is_name(const std::string &text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

std::optional<std::string> apply(Options &options, const tools::OptionSpec &option,
                                 const char *value) {
  switch (option.code) {
    case kDurable:
      if (!is_name(value)) return tools::needs("--durable", "a name of [A-Za-z0-9_-]", value);
      options.durable = value;
      return std::nullopt;
    case kServers: {
      options.servers.clear();
      std::istringstream list(value);
      for (std::string url; std::getline(list, url, ',');)
        if (!url.empty()) options.servers.push_back(url);
      if (options.servers.empty()) return tools::needs("--servers", "server URLs", value);
      return std::nullopt;
    }
    case kStream:
      if (!is_name(value)) return tools::needs("--stream", "a name of [A-Za-z0-9_-]", value);
      options.stream = value;
      return std::nullopt;
    case kProducer:
      if (!store::is_valid_producer_name(value))
        return tools::needs("--producer", "a producer name of [A-Za-z0-9_.-]", value);
      options.producer = value;
      return std::nullopt;
    case kFromStart: options.from_start = true; return std::nullopt;
    case kVerify: options.verify = true; return std::nullopt;
    case kOut: {
      const std::string pattern = value;
      if (pattern.find("%r") == std::string::npos)
        return "--out needs %r in the pattern: each run has a file of its own";
      options.out = pattern;
      return std::nullopt;
    }
    case kIdle: {
      const auto seconds = tools::parse_seconds(value, tools::Zero::refused, 86400);
      if (!seconds) return tools::needs("--idle", "seconds above 0", value);
      options.idle = *seconds;
      return std::nullopt;
    }
    case kAckWait: {
      const auto seconds = tools::parse_seconds(value, tools::Zero::refused, 3600);
      if (!seconds) return tools::needs("--ack-wait", "seconds above 0", value);
      options.ack_wait = *seconds;
      options.ack_wait_given = true;
      return std::nullopt;
    }
    case kQuiet: options.quiet = true; return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ParseResult parse_options(int argc, char **argv) {
  Options options;
  const tools::CommandLine line{"mirvo-consume", kUsage, kOptions};
  const auto done = tools::parse_command_line(
      line, argc, argv, [&](const tools::OptionSpec &option, const char *value) {
        return apply(options, option, value);
      });
  if (done) return {std::nullopt, *done};
  if (options.durable.empty())
    return {std::nullopt, tools::report_usage_error("mirvo-consume", "--durable NAME is needed")};
  if (options.out && !options.producer && options.out->find("%p") == std::string::npos)
    return {std::nullopt,
            tools::report_usage_error("mirvo-consume",
                                      "--out needs %p in the pattern unless --producer is given")};
  return {options, 0};
}

std::string output_path(const std::string &pattern, const std::string &producer,
                        unsigned long long run) {
  std::string path;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '%' && at + 1 < pattern.size()) {
      const char field = pattern[at + 1];
      if (field == 'p' || field == 'r' || field == '%') {
        path += field == 'p' ? producer : field == 'r' ? std::to_string(run) : "%";
        ++at;
        continue;
      }
    }
    path += pattern[at];
  }
  return path;
}

}  // namespace mirvo::consume
