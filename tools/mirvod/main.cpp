// mirvod: the receiving service, every configured producer drained into runs.
#include <cstdio>
#include <string>

#include "config.h"
#include "control_socket.h"
#include "disk_watch.h"
#include "http_endpoint.h"
#include "log.h"
#include "notify.h"
#include "options.h"
#include "reload_record.h"
#include "service.h"
#include "signals.h"
#include "store.h"
#ifdef MIRVO_WITH_NATS
#include "stream_runs.h"
#endif
#include "tables.h"
#include "web_snapshot.h"

using namespace mirvo::service;

namespace {

constexpr int kCannotRun = 1;
constexpr int kBadConfig = 2;

std::optional<ServiceConfig> read_config(const std::string &path) {
  ConfigResult result = load_config(path);
  for (const std::string &error : result.errors) log_line(error);
  return std::move(result.config);
}

int check_config(const Options &options) {
  const auto config = read_config(options.config);
  if (!config) return kBadConfig;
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
    log_line(runs.error());
    return kCannotRun;
  }
  std::fputs(runs_table(runs.value()).c_str(), stdout);
  return 0;
}

int print_status(const Options &options) {
  const auto data_dir = data_dir_of(options);
  if (!data_dir) return kBadConfig;
  std::string error;
  const auto text = read_control_socket(*data_dir / kControlSocketName, error);
  if (!text) {
    log_line(error);
    return kCannotRun;
  }
  std::fputs(text->c_str(), stdout);
  return 0;
}

// Reads the configuration again; a configuration with a mistake, or one
// that moves the storage, is refused and the running one kept.
bool reload(const std::string &path, ServiceConfig &running, Service &service) {
  log_line("reloading " + path);
  auto fresh = read_config(path);
  if (!fresh) {
    log_line("reload refused: the configuration has mistakes; going on with the previous one");
    return false;
  }
  const auto &a = fresh->storage, &b = running.storage;
  if (a.data_dir != b.data_dir || a.format != b.format || a.rotate_bytes != b.rotate_bytes ||
      a.sync != b.sync) {
    log_line("reload refused: data_dir, format, rotate_bytes and sync change only with a restart; "
             "going on with the previous configuration");
    return false;
  }
  if (fresh->nats != running.nats) {
    log_line("reload refused: [nats] changes only with a restart; going on with the previous "
             "configuration");
    return false;
  }
  if (fresh->http != running.http) {
    log_line("reload refused: http changes only with a restart; going on with the previous "
             "configuration");
    return false;
  }
  const AppliedChanges changes = service.apply(fresh->producers);
  running = std::move(*fresh);
  const std::size_t count = running.producers.size();
  const std::string what = to_text(changes);
  log_line("reloaded: " + std::to_string(count) + (count == 1 ? " producer" : " producers") +
           (what.empty() ? "" : " (" + what + ")"));
  return true;
}

int serve(const Options &options) {
  auto config = read_config(options.config);
  if (!config) return kBadConfig;
  block_service_signals();

  auto store = mirvo::store::Store::open(config->storage);
  if (!store) {
    log_line(store.error());
    return kCannotRun;
  }
  for (const mirvo::store::RunRecord &run : store.value()->recovered())
    log_line(run.producer + ": run " + std::to_string(run.run) +
             " was left open by the last start; closed as interrupted with its " +
             std::to_string(run.blocks) + " blocks on disk");
  std::unique_ptr<RunSource> runs = std::make_unique<LocalRuns>(*store.value());
#ifdef MIRVO_WITH_NATS
  if (config->nats) {
    auto stream = StreamRuns::connect(*store.value(), *config->nats);
    if (!stream) {
      log_line(stream.error() + " ([nats] in " + options.config + ")");
      return kCannotRun;
    }
    runs = std::move(stream).value();
  }
#endif
  Service service(*runs);
  std::string error;
  auto control = ControlSocket::open(
      config->storage.data_dir / kControlSocketName,
      [&service] { return status_table(service.statuses()); }, error);
  if (!control) {
    log_line(error);
    return kCannotRun;
  }
  ReloadRecord reloads;
  mirvo::web::DiskWatch disks({config->storage.data_dir});
  std::unique_ptr<mirvo::web::HttpEndpoint> http;
  if (config->http) {
    http = mirvo::web::HttpEndpoint::start(
        *config->http,
        [&service, &runs, &disks, &reloads] {
          auto snapshot = web_snapshot(service.statuses(), runs.get());
          snapshot.disks = disks.snapshot();
          snapshot.reload = reloads.snapshot();
          return snapshot;
        },
        error);
    if (!http) {
      log_line(error + " (http in " + options.config + ")");
      return kCannotRun;
    }
  }
  log_line("started: " + std::to_string(config->producers.size()) + " producers, data in " +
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
  log_line("stopping: ending every session");
  service.stop_all();
  runs->drain();
  http.reset();
  control.reset();
  log_line("stopped");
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
