#include "producer_script.h"

#include <cstring>
#include <utility>

#include "mirvotransfer.h"
#include "wire_protocol.h"

namespace mirvo::test {

ScriptedHost::Values session_began() { return {wait_for_session() ? 1 : 0}; }

bool ProducerScript::start() const {
  MIRVOtransferSetVerbose(setup_.verbose ? 1 : 0);
  if (setup_.overlap) MIRVOtransferUseOverlap(1);
  return MIRVOtransferInit("producer-1") == 0;
}

Streamer &ProducerScript::streamer() {
  if (!streamer_) streamer_.emplace(setup_.stream_blocks);
  return *streamer_;
}

ScriptedHost::Values ProducerScript::stall_values() {
  Streamer &running = streamer();
  const int returned = running.wait_stalled() ? running.returned() : -1;
  return {returned, MIRVOtransferState()};
}

ScriptedHost::Values ProducerScript::join_values() {
  Streamer &running = streamer();
  running.join();
  const Values told{running.failed() ? 1 : 0, running.returned(), MIRVOtransferState()};
  if (running.failed())
    std::memset(running.buffer_of(running.returned()), 0xdd, wire::kPayloadSize);
  ended_ = wait_for_session_end();
  return told;
}

ScriptedHost::Values ProducerScript::burst_and_close_values() {
  if (!wait_for_session()) return {-1, -1};
  int returned = 0;
  for (int i = 0; i < setup_.burst; ++i, ++tag_) {
    char *block = blocks_.block(tag_ % 2);
    fill(block, tag_);
    if (MIRVOtransferTxData(block, 0, wire::kPayloadSize) == 0) ++returned;
  }
  MIRVOtransferClose();
  return {returned, wait_for_session_end() ? MIRVOtransferEndReason() : -1};
}

ScriptedHost::Commands ProducerScript::commands(ScriptedHost::Commands more) {
  ScriptedHost::Commands all{
      {std::string(wait_session), session_began},
      {std::string(stream),
       [this] {
         streamer();
         return Values{0};
       }},
      {std::string(stall), [this] { return stall_values(); }},
      {std::string(join), [this] { return join_values(); }},
      {std::string(wait_next_session),
       [this] { return Values{ended_ && wait_for_session() ? 1 : 0}; }},
      {std::string(post_fresh), [this] { return Values{post_fresh_block()}; }},
      {std::string(burst_and_close), [this] { return burst_and_close_values(); }},
  };
  for (auto &[name, command] : more) all.insert_or_assign(name, std::move(command));
  return all;
}

}  // namespace mirvo::test
