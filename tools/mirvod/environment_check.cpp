/*
 * Checks a parsed configuration against the machine it will run on, without creating or changing
 * anything in the data directory. Findings are sorted by weight: a configuration without producers
 * is a mistake, an unusable data directory a blocker, and a host that does not resolve only a
 * warning, as DNS may learn it later. File access is probed as the effective user, and host
 * lookups run in parallel under one shared time limit. Messages start with the file, line and key
 * that set the value.
 */
#include "environment_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "data_dir_names.h"

namespace mirvo::service {
namespace {

namespace fs = std::filesystem;

constexpr const char *kDataDirStep = ": run as the service's user, or set data_dir";
constexpr int kResolveSeconds = 5;
constexpr int kConnectMs = 2000;

// Access as the effective user, as the service itself would be checked.
bool can(const fs::path &path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

std::string cannot(const char *action, const fs::path &path, int error) {
  return std::string("cannot ") + action + " " + path.string() + ": " + std::strerror(error) +
         kDataDirStep;
}

// Nothing when the service, run as this user, could open its store in `dir`.
std::optional<std::string> data_dir_problem(const fs::path &dir) {
  // Climbs to the nearest ancestor that exists: with /var/lib/mirvod missing and /var/lib present,
  // existing ends as /var/lib and info describes it.
  fs::path existing = dir;
  struct stat info {};
  while (::stat(existing.c_str(), &info) != 0) {
    // Only a missing entry sends the search upwards; another error, such as a parent that may not
    // be searched, is reported for the path it struck.
    if (errno != ENOENT) return cannot("reach", existing, errno);
    // The root is its own parent, which ends the climb.
    if (existing == existing.parent_path()) return cannot("reach", existing, errno);
    existing = existing.parent_path();
  }
  if (!S_ISDIR(info.st_mode)) return existing.string() + " is not a directory" + kDataDirStep;
  if (existing != dir) {
    // Creating an entry in a directory needs both write and search permission on it. With dir
    // still missing there are no files inside to test, so the check ends here.
    if (!can(existing, W_OK | X_OK)) return cannot("create", dir, errno);
    return std::nullopt;
  }
  if (!can(dir, W_OK | X_OK)) return cannot("write in", dir, errno);
  for (const char *name : {store::kCatalogFileName, store::kCatalogLockName}) {
    const fs::path file = dir / name;
    // A file that does not exist yet is no problem, since dir was just found writable. can() runs
    // last, so errno is its own when cannot() reads it.
    if (::lstat(file.c_str(), &info) == 0 && !can(file, R_OK | W_OK))
      return cannot("write", file, errno);
  }
  return std::nullopt;
}

// Looks every host up at once, each in a thread of its own, for at most
// kResolveSeconds in all; a lookup still running then is left to the exit.
void check_hosts(const ServiceConfig &config, const std::string &source,
                 std::vector<std::string> &warnings) {
  struct Lookups {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> errors;  // EAI_INPROGRESS while running
    std::size_t left = 0;
  };
  // Shared with the detached threads, because a slow lookup can outlive this function; for the
  // same reason each thread holds its own copy of the host and touches nothing of config.
  const auto lookups = std::make_shared<Lookups>();
  lookups->errors.assign(config.producers.size(), EAI_INPROGRESS);
  lookups->left = config.producers.size();
  for (std::size_t i = 0; i < config.producers.size(); ++i) {
    try {
      std::thread([lookups, i, host = config.producers[i].host] {
        addrinfo hints{};
        // IPv4 only: a name that has just an IPv6 address counts as not resolving.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (error == 0) ::freeaddrinfo(found);
        // Locked only after getaddrinfo returns, so the lookups do not wait for each other.
        std::lock_guard lock(lookups->mutex);
        lookups->errors[i] = error;
        --lookups->left;
        lookups->done.notify_all();
      }).detach();
    } catch (const std::system_error &) {
      std::lock_guard lock(lookups->mutex);
      lookups->errors[i] = EAI_SYSTEM;
      // Counted down for a thread that never started too, or the wait below would last its full
      // five seconds.
      --lookups->left;
    }
  }
  std::unique_lock lock(lookups->mutex);
  // Without producers left is 0 already and this returns at once.
  lookups->done.wait_for(lock, std::chrono::seconds(kResolveSeconds),
                         [&] { return lookups->left == 0; });
  for (std::size_t i = 0; i < config.producers.size(); ++i) {
    // The lock is still held, so a late thread cannot write errors while they are read; an entry
    // still at EAI_INPROGRESS is one that ran out of time.
    const int error = lookups->errors[i];
    if (error == 0) continue;
    const ProducerConfig &producer = config.producers[i];
    const std::string why = error == EAI_INPROGRESS
                                ? "no answer within " + std::to_string(kResolveSeconds) + " s"
                            : error == EAI_SYSTEM ? std::string("not looked up: no thread")
                                                  : std::string(::gai_strerror(error));
    warnings.push_back(where_set(config, source, "producer[" + std::to_string(i + 1) + "].host") +
                       "\"" + producer.host + "\" of producer \"" + producer.name +
                       "\" does not resolve (" + why +
                       "); mirvod keeps trying, so this passes once DNS knows the name");
  }
}

}  // namespace

std::string where_set(const ServiceConfig &config, const std::string &source,
                      const std::string &key) {
  std::string where = source;
  if (const auto line = config.lines.find(key); line != config.lines.end()) {
    where += ':';
    where += std::to_string(line->second);
  }
  where += ": ";
  where += key;
  where += ": ";
  return where;
}

// No finding stops the later checks, so one call reports them together; slow DNS can make it take
// about five seconds.
EnvironmentFindings check_environment(const ServiceConfig &config, const std::string &source,
                                      bool connect) {
  EnvironmentFindings found;
  if (config.producers.empty())
    found.mistakes.push_back(source +
                             ": no [[producer]] table: mirvod would receive from nobody (see "
                             "/usr/share/doc/mirvotransfer/examples/mirvod.toml)");
  if (const auto problem = data_dir_problem(config.storage.data_dir))
    found.blockers.push_back(where_set(config, source, "data_dir") + *problem);
  check_hosts(config, source, found.warnings);
  if (connect)
    for (const auto &sink : config.sinks) sink->check_reachable(config, source, kConnectMs, found);
  return found;
}

}  // namespace mirvo::service
