// mirvo-receive: the server side of the producers' data and address ports.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console.h"
#include "http_endpoint.h"
#include "options.h"
#include "producer_run.h"
#include "report.h"
#include "stopper.h"
#include "web_snapshot.h"
#include "wire_protocol.h"

using namespace mirvo::receive;

namespace {

// The closing line of a run over several producers; one that has not
// finished counts as failed.
std::string total_text(const Options &options, const std::vector<ProducerOutcome> &outcomes) {
  std::uint64_t blocks = 0;
  Clock::rep first = ProducerOutcome::kNone, last = ProducerOutcome::kNone;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const ProducerOutcome &outcome = outcomes[i];
    blocks += outcome.blocks;
    const Clock::rep its_first = outcome.first, its_last = outcome.last;
    if (its_first != ProducerOutcome::kNone) {
      if (first == ProducerOutcome::kNone || its_first < first) first = its_first;
      if (its_last > last) last = its_last;
    }
    if (!outcome.finished || !outcome.passed) failed.push_back(options.hosts[i]);
  }
  const double seconds = first == ProducerOutcome::kNone
                             ? 0
                             : std::chrono::duration<double>(Clock::duration(last - first)).count();
  char numbers[192];
  std::snprintf(
      numbers, sizeof numbers, "%llu %s from %zu producers, %llu bytes in %.3f s, %.1f MiB/s; ",
      static_cast<unsigned long long>(blocks), blocks == 1 ? "block" : "blocks", outcomes.size(),
      static_cast<unsigned long long>(blocks * mirvo::wire::kPayloadSize), seconds,
      mib_per_second(blocks, seconds));
  if (failed.empty()) return std::string(numbers) + "all passed";
  std::string text = std::string(numbers) + std::to_string(outcomes.size() - failed.size()) +
                     " passed, " + std::to_string(failed.size()) + " failed:";
  for (const auto &host : failed) text += " " + host;
  return text;
}

std::string prefix_of(const Options &options, std::size_t i) {
  return options.hosts.size() == 1 ? "" : options.hosts[i] + ": ";
}

}  // namespace

int main(int argc, char **argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const Options &options = *parsed.options;
  std::signal(SIGPIPE, SIG_IGN);  // a closed --out pipe becomes a write error

  Console console(options.quiet, options.hosts.size());
  std::vector<ProducerOutcome> outcomes(options.hosts.size());
  const auto all_finished = [&] {
    return std::all_of(outcomes.begin(), outcomes.end(),
                       [](const ProducerOutcome &outcome) { return outcome.finished.load(); });
  };
  // The first interrupt ends each session with a bye, bounded by the
  // receiver library's drain limit; a second one does not wait for the
  // byes: it says what the run has and ends it.
  Stopper stopper(
      [&] {
        if (all_finished()) return;
        Report(console, 0, "")
            .note(std::string("stopping: ending ") +
                  (outcomes.size() == 1 ? "the session" : "each session") +
                  " with a bye; press Ctrl-C again to cut it short");
      },
      [&](const Stopper::Undrained &undrained) {
        // A run that is over ends on its own.
        if (all_finished()) return;
        console.clear_progress();
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
          if (outcomes[i].finished) continue;
          std::uint64_t unread = 0;
          for (const auto &[host, bytes] : undrained)
            if (host == options.hosts[i]) unread += bytes;
          Report(console, i, prefix_of(options, i))
              .error(unfinished_text(outcomes[i]) + "; cut short by a second interrupt with " +
                     std::to_string(unread) + " bytes that had arrived not drained");
        }
        if (outcomes.size() > 1) Report(console, 0, "").note(total_text(options, outcomes));
        std::_Exit(1);
      });

  std::unique_ptr<mirvo::web::HttpEndpoint> http;
  if (options.http) {
    auto started = mirvo::web::HttpEndpoint::start(*options.http,
                                                   [&] { return web_snapshot(options, outcomes); });
    if (!started) {
      std::fprintf(stderr, "mirvo-receive: %s\n", started.error().c_str());
      return 1;
    }
    http = std::move(started).value();
  }

  if (options.hosts.size() == 1) {
    run_producer(options, options.hosts[0], console, 0, "", stopper, outcomes[0]);
    return outcomes[0].passed ? 0 : 1;
  }

  // One thread per producer: each waits in its own blocking receive, so a
  // producer that stalls holds up nobody else.
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < options.hosts.size(); ++i) {
      const std::string prefix = prefix_of(options, i);
      try {
        threads.emplace_back([&, i, prefix] {
          run_producer(options, options.hosts[i], console, i, prefix, stopper, outcomes[i]);
        });
      } catch (const std::system_error &error) {
        Report(console, i, prefix).error(std::string("cannot start a thread: ") + error.what());
      }
    }
  }
  console.clear_progress();
  Report(console, 0, "").note(total_text(options, outcomes));
  const bool passed =
      std::all_of(outcomes.begin(), outcomes.end(),
                  [](const ProducerOutcome &outcome) { return outcome.passed.load(); });
  return passed ? 0 : 1;
}
