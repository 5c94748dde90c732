// mirvod: the receiving service, every configured producer drained into runs.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "control_socket.h"
#include "disk_watch.h"
#include "environment_check.h"
#include "http_endpoint.h"
#include "leases.h"
#include "log.h"
#include "notify.h"
#include "options.h"
#include "reload_record.h"
#include "restart_keys.h"
#include "service.h"
#include "signals.h"
#include "sink_runs.h"
#include "store.h"
#include "tables.h"
#include "web_snapshot.h"

using namespace mirvo::service;

namespace {

constexpr int kCannotRun = 1;
constexpr int kBadConfig = 2;

// A mistake is an error where the configuration is needed, a warning where
// a reload is refused for it.
std::optional<ServiceConfig> read_config(const std::string &path, Level level = Level::error) {
  ConfigResult result = load_config(path);
  for (const std::string &error : result.errors) log_line(level, error);
  return std::move(result.config);
}

int check_config(const Options &options) {
  const auto config = read_config(options.config);
  if (!config) return kBadConfig;
  const EnvironmentFindings found = check_environment(*config, options.config, options.connect);
  for (const auto *lines : {&found.mistakes, &found.blockers})
    for (const std::string &line : *lines) log_line(Level::error, line);
  for (const std::string &line : found.warnings) log_line(Level::warning, line);
  if (!found.mistakes.empty()) return kBadConfig;
  if (!found.blockers.empty()) return kCannotRun;
  std::printf("%s: valid\n%s", options.config.c_str(), describe(*config).c_str());
  return 0;
}

std::optional<std::filesystem::path> data_dir_of(const Options &options) {
  if (options.data_dir) return *options.data_dir;
  const auto config = read_config(options.config);
  if (!config) return std::nullopt;
  return config->storage.data_dir;
}

int print_runs(const Options &options) {
  const auto data_dir = data_dir_of(options);
  if (!data_dir) return kBadConfig;
  const auto runs = mirvo::store::read_catalog(*data_dir, options.producer);
  if (!runs) {
    log_line(Level::error, runs.error());
    return kCannotRun;
  }
  std::fputs(runs_table(runs.value()).c_str(), stdout);
  return 0;
}

int print_status(const Options &options) {
  const auto data_dir = data_dir_of(options);
  if (!data_dir) return kBadConfig;
  const auto text = read_control_socket(*data_dir / kControlSocketName);
  if (!text) {
    log_line(Level::error, text.error());
    return kCannotRun;
  }
  std::fputs(text->c_str(), stdout);
  return 0;
}

// Reads the configuration again; a configuration with a mistake, or one
// that moves the storage, is refused and the running one kept.
bool reload(const std::string &path, ServiceConfig &running, Service &service) {
  log_line(Level::notice, "reloading " + path);
  auto fresh = read_config(path, Level::warning);
  if (!fresh) {
    log_line(Level::warning,
             "reload refused: the configuration has mistakes; going on with the previous one");
    return false;
  }
  if (const std::vector<std::string> keys = restart_keys(running, *fresh); !keys.empty()) {
    std::string named;
    for (std::size_t i = 0; i < keys.size(); ++i)
      named += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
    log_line(Level::warning,
             "reload refused: " + named + (keys.size() == 1 ? " changes" : " change") +
                 " only with a restart (systemctl restart mirvod); going on with the previous "
                 "configuration");
    return false;
  }
  const AppliedChanges changes = service.apply(fresh->producers);
  running = std::move(*fresh);
  const std::size_t count = running.producers.size();
  const std::string what = to_text(changes);
  log_line(Level::notice, "reloaded: " + std::to_string(count) +
                              (count == 1 ? " producer" : " producers") +
                              (what.empty() ? "" : " (" + what + ")"));
  return true;
}

int serve(const Options &options) {
  log_as_service();
  auto config = read_config(options.config);
  if (!config) return kBadConfig;
  block_service_signals();

  if (config->producers.empty())
    log_line(Level::warning, "no producers in " + options.config +
                                 ": receiving from nobody until a reload adds "
                                 "[[producer]] tables");
  auto store = mirvo::store::Store::open(config->storage);
  if (!store) {
    const int error = store.status().error_number;
    const bool access = error == EACCES || error == EPERM || error == EROFS;
    log_line(Level::error,
             store.error() + (access ? ": run as the service's user, or set data_dir" : ""));
    return kCannotRun;
  }
  for (const mirvo::store::RunRecord &run : store.value()->recovered())
    log_line(Level::warning,
             run.producer + ": run " + std::to_string(run.run) +
                 " was left open by the last start; closed as interrupted with its " +
                 std::to_string(run.blocks) + " blocks on disk",
             {run.producer, run.run});
  auto sinks = SinkRuns::open(*store.value(), config->sinks, options.config);
  if (!sinks) {
    log_line(Level::error, sinks.error());
    return kCannotRun;
  }
  const std::unique_ptr<SinkRuns> runs = std::move(sinks).value();
  Service service(*runs);
  // Made before the first producer starts; ended after the last session.
  const std::unique_ptr<Leases> leases = open_group_leases(
      *config, *store.value(),
      [&service](const std::string &producer, LeaseChange change, const LeaseStanding &standing) {
        service.lease_changed(producer, change, standing);
      });
  service.use_leases(leases.get());
  auto opened = ControlSocket::open(config->storage.data_dir / kControlSocketName,
                                    [&service] { return status_table(service.statuses()); });
  if (!opened) {
    log_line(Level::error, opened.error());
    return kCannotRun;
  }
  auto control = std::move(opened).value();
  ReloadRecord reloads;
  mirvo::web::DiskWatch disks({config->storage.data_dir});
  std::unique_ptr<mirvo::web::HttpEndpoint> http;
  if (config->http) {
    auto started = mirvo::web::HttpEndpoint::start(
        *config->http, [&service, &runs, &disks, &reloads, &leases] {
          auto snapshot = web_snapshot(service.statuses(), runs.get());
          if (leases) snapshot.takeovers = leases->takeovers();
          snapshot.disks = disks.snapshot();
          snapshot.reload = reloads.snapshot();
          return snapshot;
        });
    if (!started) {
      log_line(Level::error, started.error() + " (http in " + options.config + ")");
      return kCannotRun;
    }
    http = std::move(started).value();
  }
  log_line(Level::notice,
           "started: " + std::to_string(config->producers.size()) + " producers, data in " +
               config->storage.data_dir.string() +
               (config->http ? ", status page on http://" + config->http->text() + "/" : ""));
  service.apply(config->producers);

  Notifier notifier;
  notifier.ready();
  notifier.status("receiving from " + std::to_string(config->producers.size()) + " producers");
  for (;;) {
    notifier.alive();
    const Signal signal = wait_for_signal(notifier.interval());
    if (signal == Signal::stop) break;
    if (signal == Signal::reload) {
      notifier.reloading();
      reloads.record(reload(options.config, *config, service));
      notifier.ready();
      notifier.status("receiving from " + std::to_string(config->producers.size()) + " producers");
    }
  }
  notifier.stopping();
  log_line(Level::notice, "stopping: ending every session");
  service.stop_all();
  runs->drain();
  http.reset();
  control.reset();
  log_line(Level::notice, "stopped");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const Options &options = *parsed.options;
  switch (options.mode) {
    case Mode::check_config: return check_config(options);
    case Mode::runs: return print_runs(options);
    case Mode::status: return print_status(options);
    case Mode::serve: return serve(options);
  }
  return kCannotRun;
}
