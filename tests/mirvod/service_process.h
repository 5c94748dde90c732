#pragma once

#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host_process.h"
#include "run_record.h"
#include "temp_file.h"

namespace mirvo::test {

struct ProducerEntry {
  std::string name, host;
  bool verify = true;
  double timeout = 10;
};

// A configuration file for the service: data in `data_dir`, these producers.
std::string service_config(const std::filesystem::path &data_dir,
                           const std::vector<ProducerEntry> &producers,
                           const std::string &storage_extra = "");
void write_file(const std::filesystem::path &path, const std::string &text);

// The mirvod program as a child: `mirvod --config <config>`, its log lines
// (standard error) read while it runs.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path &config);
  pid_t pid() const { return process_.pid(); }
  std::string log() const { return process_.err(); }
  bool wait_for_log(std::string_view text, Millis limit = 10s) const {
    return process_.wait_for_err(text, limit);
  }
  void signal(int number) const { ::kill(process_.pid(), number); }
  std::optional<int> wait_exit(Millis limit = 10s) { return process_.wait_exit(limit); }

 private:
  HostProcess process_;
};

// Runs a mirvod command that ends by itself (--runs, --status, --check-config).
struct CommandRun {
  int status = -1;
  std::string out, err;
};
CommandRun run_mirvod(const std::vector<std::string> &args, Millis limit = 20s);

// The catalog of `data_dir`, read as mirvod --runs reads it.
std::vector<store::RunRecord> catalog(const std::filesystem::path &data_dir,
                                      const std::string &producer = {});

// What a run's files (raw, or its HDF5 file's rows) hold: the number of whole blocks, whether the
// bytes end on a block boundary, and whether the blocks are mirvo-produce's stamped blocks `first`,
// `first`+1, ... in order, every checksum right.
struct RunContents {
  std::uint64_t blocks = 0;
  bool whole = true;
  bool in_order = true;
  std::uint64_t first = 0;
  std::string problem;  // the first thing wrong, for the failure message
};
RunContents read_run(const std::filesystem::path &data_dir, const std::string &producer,
                     std::uint64_t run);

}  // namespace mirvo::test
