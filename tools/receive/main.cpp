// mirvo-receive: the server side of the producers' data and address ports.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "mirvotransfer.h"
#include "options.h"
#include "producer_run.h"
#include "report.h"
#include "stop_signal.h"

using namespace mirvo::receive;

namespace {

// The closing line of a run over several producers.
std::string total_text(const Options &options, const std::vector<ProducerOutcome> &outcomes) {
  std::uint64_t blocks = 0;
  std::optional<Clock::time_point> first, last;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const ProducerOutcome &outcome = outcomes[i];
    blocks += outcome.blocks;
    if (outcome.first && (!first || *outcome.first < *first)) first = outcome.first;
    if (outcome.last && (!last || *outcome.last > *last)) last = outcome.last;
    if (!outcome.passed) failed.push_back(options.hosts[i]);
  }
  const double seconds = first ? std::chrono::duration<double>(*last - *first).count() : 0;
  char numbers[192];
  std::snprintf(numbers, sizeof numbers,
                "%llu %s from %zu producers, %llu bytes in %.3f s, %.1f MiB/s; ",
                static_cast<unsigned long long>(blocks), blocks == 1 ? "block" : "blocks",
                outcomes.size(), static_cast<unsigned long long>(blocks * MIRVO_PAYLOAD_SIZE),
                seconds, mib_per_second(blocks, seconds));
  if (failed.empty()) return std::string(numbers) + "all passed";
  std::string text = std::string(numbers) + std::to_string(outcomes.size() - failed.size()) +
                     " passed, " + std::to_string(failed.size()) + " failed:";
  for (const auto &host : failed) text += " " + host;
  return text;
}

}  // namespace

int main(int argc, char **argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const Options &options = *parsed.options;
  std::signal(SIGPIPE, SIG_IGN);  // a closed --out pipe becomes a write error
  mirvo::tools::install_stop_handlers();

  Console console(options.quiet, options.hosts.size());
  if (options.hosts.size() == 1)
    return run_producer(options, options.hosts[0], console, 0, "").passed ? 0 : 1;

  // One thread per producer: each waits in its own blocking receive, so a
  // producer that stalls holds up nobody else.
  std::vector<ProducerOutcome> outcomes(options.hosts.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < options.hosts.size(); ++i) {
      const std::string prefix = options.hosts[i] + ": ";
      try {
        threads.emplace_back([&, i, prefix] {
          outcomes[i] = run_producer(options, options.hosts[i], console, i, prefix);
        });
      } catch (const std::system_error &error) {
        Report(console, i, prefix).error(std::string("cannot start a thread: ") + error.what());
      }
    }
  }
  console.clear_progress();
  Report(console, 0, "").note(total_text(options, outcomes));
  const bool passed = std::all_of(outcomes.begin(), outcomes.end(),
                                  [](const ProducerOutcome &outcome) { return outcome.passed; });
  return passed ? 0 : 1;
}
