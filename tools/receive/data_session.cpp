#include "data_session.h"

#include <chrono>
#include <optional>
#include <vector>

#include "report.h"
#include "stopper.h"

namespace mirvo::receive {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Ending stop_ending(const ProducerLink &link) {
  return link.stop_reason() == ProducerLink::StopReason::time_limit ? Ending::time_limit
                                                                    : Ending::interrupted;
}

// Receives data messages until something ends the stream. Each receive has
// the whole time-out for its message; a stop ends it early.
Result<Ending> stream(ProducerLink &link, const Options &options, Stopper &stopper,
                      const BlockHandler &on_block, SessionSummary &summary,
                      std::optional<Clock::time_point> &start) {
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  // The clocks start with the first data message: a producer may take a
  // while to begin streaming after CMD_READ.
  for (;;) {
    if (start) summary.seconds = seconds_since(*start);
    if (options.blocks != 0 && summary.blocks == options.blocks) return Ending::block_limit;
    if (link.stop_reason() != ProducerLink::StopReason::none) return stop_ending(link);
    const Result<ProducerLink::Next> received = link.receive(buffer.data());
    if (!received) return received.status();
    const ProducerLink::Next next = *received;
    if (next == ProducerLink::Next::stopped) return stop_ending(link);
    if (next == ProducerLink::Next::closed) return Ending::producer_closed;
    if (!start) {
      start = Clock::now();
      if (options.seconds > 0) stopper.stop_at(link, *start + span(options.seconds));
    }
    if (next == ProducerLink::Next::end) return Ending::end_of_data;
    if (Status handled =
            on_block(buffer.data() + MIRVO_RX_HEADER_SIZE, summary.blocks, seconds_since(*start));
        !handled)
      return handled;
    ++summary.blocks;
  }
}

// After this side's bye the producer ends the session after its next block;
// that block and those still on the way count like every other. True when
// the producer closed the session; `over` turns false when a stop left the
// session for mirvo_rx_bye to end.
Result<bool> receive_after_bye(ProducerLink &link, const BlockHandler &on_block,
                               SessionSummary &summary, std::optional<Clock::time_point> &start,
                               bool &over) {
  std::vector<unsigned char> buffer(MIRVO_RX_MESSAGE_SIZE);
  for (;;) {
    const Result<ProducerLink::After> received = link.after_bye(buffer.data(), summary.slow_bye);
    if (!received) return received.status();
    const ProducerLink::After next = *received;
    if (next == ProducerLink::After::closed) return true;
    if (next == ProducerLink::After::late) return false;  // over, and slow_bye says why
    if (next == ProducerLink::After::kept_open) {
      summary.bye_ignored = true;
      return false;
    }
    if (next == ProducerLink::After::stopped) {
      over = false;
      return false;
    }
    if (next == ProducerLink::After::end) continue;
    if (!start) start = Clock::now();
    if (Status handled =
            on_block(buffer.data() + MIRVO_RX_HEADER_SIZE, summary.blocks, seconds_since(*start));
        !handled)
      return handled;
    ++summary.blocks;
    summary.seconds = seconds_since(*start);
  }
}

}  // namespace

Status run_session(ProducerLink &link, const Options &options, Stopper &stopper,
                   const BlockHandler &on_block, SessionSummary &summary) {
  if (Status connected = link.connect(options.wait); !connected) return connected;
  if (Status started = link.start(); !started) return started;
  std::optional<Clock::time_point> start;
  const Result<Ending> ending = stream(link, options, stopper, on_block, summary, start);
  if (!ending) return ending.status();
  summary.ending = ending.value();
  bool closed = summary.ending == Ending::producer_closed;
  // A session ended by a time limit or a signal keeps what the producer
  // sends until it closes; --blocks asked for that many and no more.
  bool byed = false;
  if (summary.ending == Ending::time_limit || summary.ending == Ending::interrupted) {
    const Status requested = link.request_bye(summary.ending == Ending::time_limit);
    byed = requested.ok;
    // Unanswered, the bye cannot end the session: closing it cuts off what
    // the producer still sends.
    if (!byed) {
      summary.slow_bye = requested.text;
      summary.bye_ignored = true;
    }
    // After a bye that went out the session is over however the drain ended,
    // unless a stop left it to the bye below.
    if (byed) {
      const Result<bool> drained = receive_after_bye(link, on_block, summary, start, byed);
      if (!drained) return drained.status();
      closed = drained.value();
    }
    if (summary.bye_ignored) summary.discarded = link.discard_rest();
  }
  // After an end-of-data message the producer normally closes at once; if it
  // keeps the session open, or --blocks ended the stream, a bye ends it.
  if (!closed && !byed && summary.slow_bye.empty()) {
    const Result<ProducerLink::Ending> ended = link.bye(summary.discarded, summary.slow_bye);
    if (!ended) return ended.status();
    closed = *ended == ProducerLink::Ending::closed;
  }
  if (options.exit) {
    if (!closed)
      return Status::failure(0,
                             "the producer kept the session open after the bye; CMD_EXIT not sent");
    const Result<bool> exited = link.exit();
    if (!exited) return exited.status();
    summary.exit = *exited ? ExitCommand::acknowledged : ExitCommand::producer_gone;
  }
  return Status::success();
}

}  // namespace mirvo::receive
