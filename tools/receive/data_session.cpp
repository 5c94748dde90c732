#include "data_session.h"

#include <chrono>
#include <optional>
#include <vector>

#include "failure.h"
#include "report.h"
#include "stop_signal.h"

namespace mirvo::receive {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Receives data messages until something ends the stream.
Ending stream(ProducerLink &link, const Options &options, const BlockHandler &on_block,
              SessionSummary &summary) {
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  // The clocks start with the first data message: a producer may take a
  // while to begin streaming after CMD_READ.
  std::optional<Clock::time_point> start;
  auto until = Clock::time_point::max();
  auto silence_until = Clock::now() + span(options.timeout);
  for (;;) {
    if (start) summary.seconds = seconds_since(*start);
    if (options.blocks != 0 && summary.blocks == options.blocks) return Ending::block_limit;
    if (tools::stop_requested()) return Ending::interrupted;
    if (Clock::now() >= until) return Ending::time_limit;
    const auto next = link.receive(buffer.data());
    if (next == ProducerLink::Next::silent) {
      if (Clock::now() >= silence_until)
        throw Failure("timed out after " + seconds_text(options.timeout) +
                      " waiting for the next data message from " + link.data_port_name());
      continue;
    }
    silence_until = Clock::now() + span(options.timeout);
    if (next == ProducerLink::Next::closed) return Ending::producer_closed;
    if (!start) {
      start = Clock::now();
      if (options.seconds > 0) until = *start + span(options.seconds);
    }
    if (next == ProducerLink::Next::end) return Ending::end_of_data;
    on_block(buffer.data() + MIRVO_RX_HEADER_SIZE, summary.blocks, seconds_since(*start));
    ++summary.blocks;
  }
}

}  // namespace

void run_session(ProducerLink &link, const Options &options, const BlockHandler &on_block,
                 SessionSummary &summary) {
  link.connect(options.wait);
  link.start();
  summary.ending = stream(link, options, on_block, summary);
  // After an end-of-data message the producer normally closes at once; if it
  // keeps the session open, or a limit ended the stream, a bye ends it.
  bool closed = summary.ending == Ending::producer_closed;
  if (!closed) closed = link.bye(summary.discarded) == ProducerLink::Ending::closed;
  if (options.exit) {
    if (!closed)
      throw Failure("the producer kept the session open after the bye; CMD_EXIT not sent");
    summary.exit = link.exit() ? ExitCommand::acknowledged : ExitCommand::producer_gone;
  }
}

}  // namespace mirvo::receive
