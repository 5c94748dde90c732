#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "options.h"
#include "producer_link.h"
#include "result.h"
#include "stopper.h"

namespace mirvo::receive {

enum class Ending { none, end_of_data, producer_closed, block_limit, time_limit, interrupted };
enum class ExitCommand { not_sent, acknowledged, producer_gone };

struct SessionSummary {
  std::uint64_t blocks = 0;     // data messages handed on
  std::uint64_t discarded = 0;  // data messages that came after the bye
  double seconds = 0;           // from the first data message to the last
  Ending ending = Ending::none;
  std::string slow_bye;  // what kept the bye from completing in time
  // The producer did not answer this side's bye after a stop, or kept the
  // session open past the drain's deadline: the blocks it still sent are
  // not all here.
  bool bye_ignored = false;
  ExitCommand exit = ExitCommand::not_sent;
};

// Called with each payload (MIRVO_RX_PAYLOAD_SIZE bytes) and its index in
// the session, and with the time since the first data message; a failure
// ends the session with it.
using BlockHandler =
    std::function<Status(const unsigned char *payload, std::uint64_t index, double seconds)>;

// Runs one session on the data port: CMD_INIT, CMD_READ, data messages until
// the producer ends the stream or a limit ends it with a bye connection,
// then CMD_EXIT when asked; `stopper` ends it at the --seconds limit.
// `summary` is kept up to date, so that it tells how far the session got
// when it fails.
Status run_session(ProducerLink &link, const Options &options, Stopper &stopper,
                   const BlockHandler &on_block, SessionSummary &summary);

}  // namespace mirvo::receive
