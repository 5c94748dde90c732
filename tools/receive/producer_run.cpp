#include "producer_run.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "data_session.h"
#include "payload_output.h"
#include "producer_link.h"
#include "report.h"
#include "stamp_checker.h"
#include "wire_protocol.h"

namespace mirvo::receive {
namespace {

constexpr int kMaxAnomaliesShown = 10;

std::string ending_text(Ending ending, const Options &options) {
  switch (ending) {
    case Ending::end_of_data: return "the producer's end-of-data message";
    case Ending::producer_closed: return "the producer closing the connection";
    case Ending::block_limit: return "a bye after --blocks " + std::to_string(options.blocks);
    case Ending::time_limit: return "a bye after " + seconds_text(options.seconds);
    case Ending::interrupted: return "a bye after an interrupt";
    case Ending::none: break;
  }
  return "a failure";
}

std::string received_text(std::uint64_t blocks, double seconds) {
  char numbers[160];
  std::snprintf(numbers, sizeof numbers, "received %llu %s, %llu bytes in %.3f s, %.1f MiB/s",
                static_cast<unsigned long long>(blocks), blocks == 1 ? "block" : "blocks",
                static_cast<unsigned long long>(blocks * wire::kPayloadSize), seconds,
                mib_per_second(blocks, seconds));
  return numbers;
}

std::string summary_text(const SessionSummary &summary, const Options &options) {
  std::string text = received_text(summary.blocks, summary.seconds) + "; ended by " +
                     ending_text(summary.ending, options);
  if (summary.discarded != 0)
    text += " (" + std::to_string(summary.discarded) + " more after the bye, discarded)";
  return text;
}

// Only a whole stream with clean counts is "verified".
std::string counts_text(const VerifyCounts &counts, bool whole) {
  return std::string(whole && counts.clean() ? "verified: " : "not verified: ") +
         std::to_string(counts.lost) + " lost, " + std::to_string(counts.duplicated) +
         " duplicated, " + std::to_string(counts.reordered) + " reordered, " +
         std::to_string(counts.corrupt) + " corrupt";
}

}  // namespace

std::string unfinished_text(const ProducerOutcome &outcome) {
  const Clock::rep first = outcome.first, last = outcome.last;
  const double seconds = first == ProducerOutcome::kNone
                             ? 0
                             : std::chrono::duration<double>(Clock::duration(last - first)).count();
  return received_text(outcome.blocks, seconds);
}

namespace {

// The session from the address exchange to its end, each block written
// and checked as it comes.
Status drain(const Options &options, const std::string &host, Stopper &stopper,
             ProducerOutcome &outcome, Report &report, SessionSummary &summary,
             tools::StampChecker &verifier, int &anomalies) {
  auto opened_link = ProducerLink::open(host, options.timeout, stopper);
  if (!opened_link) return opened_link.status();
  const std::unique_ptr<ProducerLink> link = std::move(opened_link).value();
  if (options.address) {
    const Result<std::string> address = link->query_address(options.wait);
    if (!address) return address.status();
    report.note("producer address: \"" + *address + "\"");
  }
  std::unique_ptr<PayloadOutput> output;
  if (options.out) {
    auto opened = PayloadOutput::open(output_path(*options.out, host), host);
    if (!opened) return opened.status();
    output = std::move(opened).value();
  }

  const Status ran = run_session(
      *link, options, stopper,
      [&](const unsigned char *payload, std::uint64_t index, double seconds) {
        // Counted once it is in the file: what the metrics show is there.
        if (output) {
          Status written = output->write(payload, wire::kPayloadSize);
          if (!written) return written;
        }
        const Clock::rep now = Clock::now().time_since_epoch().count();
        outcome.last.store(now, std::memory_order_relaxed);
        if (index == 0) outcome.first.store(now, std::memory_order_relaxed);
        outcome.blocks.store(index + 1, std::memory_order_relaxed);
        if (options.verify) {
          const std::string problem = verifier.check(payload, index, tools::stamp_clock_ns());
          if (!problem.empty() && anomalies++ < kMaxAnomaliesShown) report.note(problem);
        }
        report.progress(index + 1, seconds);
        return Status::success();
      },
      summary);
  if (!ran) return ran;
  return output ? output->finish() : Status::success();
}

void run(const Options &options, const std::string &host, Console &console, std::size_t slot,
         const std::string &prefix, Stopper &stopper, ProducerOutcome &outcome) {
  Report report(console, slot, prefix);
  SessionSummary summary;
  tools::StampChecker verifier;
  int anomalies = 0;
  if (const Status drained =
          drain(options, host, stopper, outcome, report, summary, verifier, anomalies);
      !drained) {
    report.error(drained.text);
    if (summary.blocks != 0) report.note(summary_text(summary, options));
    return;
  }

  report.note(summary_text(summary, options));
  // A stop keeps what the producer sends after the bye: one that did not
  // close by the drain's deadline has blocks cut off or still on the way.
  if (summary.bye_ignored)
    report.error((prefix.empty() ? host + " " : "") + "ignored the bye: " + summary.slow_bye);
  else if (!summary.slow_bye.empty())
    report.note("the bye: " + summary.slow_bye);
  // Only an end-of-data message, or this side's own bye, says the stream is
  // whole: a producer that crashed closes its connection too.
  const bool whole = summary.ending != Ending::producer_closed && !summary.bye_ignored;
  if (summary.ending == Ending::producer_closed)
    report.error("ended without an end-of-data message: the producer closed the connection");
  if (summary.exit == ExitCommand::acknowledged)
    report.note("CMD_EXIT acknowledged: the producer's data port serves no more sessions");
  if (summary.exit == ExitCommand::producer_gone)
    report.note("CMD_EXIT not sent: the producer has stopped listening on its data port");
  if (!options.verify) {
    outcome.passed = whole;
    return;
  }
  if (anomalies > kMaxAnomaliesShown)
    report.note(std::to_string(anomalies - kMaxAnomaliesShown) +
                " more verification problems not shown");
  const VerifyCounts counts = verifier.counts();
  report.note(counts_text(counts, whole));
  if (!counts.clean()) report.error("verification failed");
  outcome.passed = whole && counts.clean();
}

}  // namespace

void run_producer(const Options &options, const std::string &host, Console &console,
                  std::size_t slot, const std::string &prefix, Stopper &stopper,
                  ProducerOutcome &outcome) {
  run(options, host, console, slot, prefix, stopper, outcome);
  outcome.finished = true;
}

}  // namespace mirvo::receive
