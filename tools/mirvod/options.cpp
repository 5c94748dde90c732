#include "options.h"

#include <cstdio>

#include "command_line.h"
#include "config.h"

namespace mirvo::service {
namespace {

constexpr const char *kUsage =
    "Usage: mirvod [--config FILE]\n"
    "   or: mirvod --check-config FILE [--connect]\n"
    "   or: mirvod --runs [--producer NAME] [--config FILE | --data-dir DIR]\n"
    "   or: mirvod --status [--config FILE | --data-dir DIR]\n"
    "The receiving service: keeps every producer of the configuration drained,\n"
    "session after session, and stores each session as a run under data_dir,\n"
    "with a catalog (data_dir/catalog.sqlite). Log lines go to standard error.\n"
    "\n"
    "  --config FILE        the configuration (default /etc/mirvod/mirvod.toml)\n"
    "  --check-config FILE  check FILE and print what the service would do: also\n"
    "                       whether this user can write data_dir and whether the\n"
    "                       hosts resolve (a warning: DNS may learn them later)\n"
    "  --connect            with --check-config: also connect to the [nats] servers\n"
    "  --runs               print the catalog of runs as a table\n"
    "  --producer NAME      with --runs: only that producer's runs\n"
    "  --status             print the state of every producer of the running service\n"
    "  --data-dir DIR       with --runs or --status: this data directory, not the\n"
    "                       configuration's\n"
    "  --help               show this help\n"
    "  --version            print the version\n"
    "\n"
    "Configuration (TOML):\n"
    "  data_dir = \"/var/lib/mirvod\"   # runs and the catalog\n"
    "  format = \"raw\"                 # \"raw\": the payloads, 16372 bytes each;\n"
    "                                 # \"hdf5\": run-N.h5, readable while it grows\n"
    "  rotate_bytes = \"4GiB\"          # a longer run continues in run-N.1.dat, ...\n"
    "  sync = \"interval\"              # \"block\" | \"interval\" (about 1 s) | \"none\"\n"
    "  http = \"127.0.0.1:9464\"        # status page at /, /metrics, /status.json; \"\": off\n"
    "  [[producer]]                   # one table per producer\n"
    "  name = \"daq-1\"                 # [A-Za-z0-9_.-]+, unique: data_dir/daq-1/<date>/\n"
    "  host = \"192.0.2.11\"            # a name or an IPv4 address\n"
    "  verify = \"stamps\"              # \"none\" (default) or \"stamps\" (mirvo-produce's)\n"
    "  timeout = 30                   # seconds a producer may stay silent in a session\n"
    "  [nats]                         # also publish every run into a JetStream cluster\n"
    "  servers = [\"nats://192.0.2.21:4222\"]  # one or more servers of the cluster\n"
    "  stream = \"MIRVO\"               # created when missing: subjects \"mirvo.>\"\n"
    "  replicas = 3                   # 1 for a single server\n"
    "  max_bytes = \"0\"                # the stream's limit; \"0\": none\n"
    "  max_pending = 256              # unacknowledged publishes per producer\n"
    "  local = true                   # also keep runs on disk; false: only the catalog\n"
    "  ([nats] needs a build with libnats.)\n"
    "\n"
    "Signals: SIGTERM or SIGINT end every session with a bye, close every run as\n"
    "`stopped` and exit 0; SIGHUP reads the configuration again: added producers\n"
    "start, removed ones end with a bye, changed ones restart, the others go on;\n"
    "a configuration with a mistake is refused and the old one kept, and so is\n"
    "one that changes data_dir, format, rotate_bytes, sync, http or [nats]\n"
    "(restart for those).\n"
    "A run's end: end-of-data, closed (the producer closed), failed, timeout,\n"
    "stopped, interrupted (mirvod ended without closing it; found at the next\n"
    "start), storage-failed (the disk, or the JetStream cluster, refused blocks\n"
    "until the producer gave up; meanwhile the producer is held back, not dropped).\n"
    "\n"
    "Exit status: 0 after a stop signal or a good check, 1 when the service cannot\n"
    "run (the data directory, another mirvod on it), 2 for a usage or\n"
    "configuration mistake. --check-config exits as the service would at its\n"
    "start: 0 when the file is valid and this user could run it (warnings, such\n"
    "as a host that does not resolve yet, do not count), 1 when the data\n"
    "directory cannot be created or written (or, with --connect, no server of\n"
    "[nats] answers), 2 for mistakes in the file (each as FILE:LINE: KEY: ...),\n"
    "an empty one included.\n";

enum Code { kConfig = 1, kCheckConfig, kRuns, kProducer, kStatus, kDataDir, kConnect };

constexpr tools::OptionSpec kOptions[] = {
    {"config", true, kConfig},    {"check-config", true, kCheckConfig},
    {"runs", false, kRuns},       {"producer", true, kProducer},
    {"status", false, kStatus},   {"data-dir", true, kDataDir},
    {"connect", false, kConnect},
};

}  // namespace

ParseResult parse_options(int argc, char **argv) {
  Options options;
  options.config = kDefaultConfigPath;
  bool producer_given = false, config_given = false;
  int modes = 0;
  const tools::CommandLine line{"mirvod", kUsage, kOptions};
  const auto status = tools::parse_command_line(
      line, argc, argv,
      [&](const tools::OptionSpec &option, const char *value) -> std::optional<std::string> {
        switch (option.code) {
          case kConfig:
            options.config = value;
            config_given = true;
            break;
          case kCheckConfig:
            options.config = value;
            options.mode = Mode::check_config;
            ++modes;
            break;
          case kRuns:
            options.mode = Mode::runs;
            ++modes;
            break;
          case kStatus:
            options.mode = Mode::status;
            ++modes;
            break;
          case kProducer:
            if (!valid_producer_name(value))
              return "--producer needs a producer name, not '" + std::string(value) + "'";
            options.producer = value;
            producer_given = true;
            break;
          case kDataDir: options.data_dir = value; break;
          case kConnect: options.connect = true; break;
        }
        return std::nullopt;
      });
  if (status) return {std::nullopt, *status};
  std::optional<std::string> mistake;
  if (modes > 1)
    mistake = "--check-config, --runs and --status go one at a time";
  else if (options.connect && options.mode != Mode::check_config)
    mistake = "--connect goes with --check-config";
  else if (producer_given && options.mode != Mode::runs)
    mistake = "--producer goes with --runs";
  else if (options.data_dir && options.mode != Mode::runs && options.mode != Mode::status)
    mistake = "--data-dir goes with --runs or --status";
  else if (options.data_dir && config_given)
    mistake = "--data-dir and --config go one at a time";
  else if (options.mode == Mode::check_config && config_given)
    mistake = "--check-config names the file itself";
  if (mistake) {
    std::fprintf(stderr, "mirvod: %s\nTry 'mirvod --help'.\n", mistake->c_str());
    return {std::nullopt, 2};
  }
  return {options, 0};
}

}  // namespace mirvo::service
