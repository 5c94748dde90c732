#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_descriptor.h"
#include "options.h"
#include "stamp_checker.h"

namespace mirvo::consume {

// A block message as read from the stream.
struct BlockMessage {
  std::string producer;
  uint64_t run = 0, index = 0;
  uint64_t sequence = 0;  // its place in the stream
  const unsigned char *payload = nullptr;
  std::size_t size = 0;
  bool second_pass = false;  // read from the stream by sequence, not delivered
};

// What the reading knows of the stream and of its durable consumer, for the
// summary: which runs it could have read from their start.
struct ReadingContext {
  bool durable_made_now = false;  // false: an earlier reading made it
  bool durable_from_start = false;
  uint64_t stream_first_sequence = 1;  // the first message the stream still holds
};

// What this consumer has seen of one run, and its output file.
struct RunState {
  bool saw_start = false;
  uint64_t start_sequence = 0;       // the start message's place in the stream
  bool start_gone = false;           // the stream no longer holds the start
  std::optional<uint64_t> expected;  // the run-end's block count
  std::string end_reason;
  // By index, the stream sequence of the block's first copy (0: not seen);
  // dropped once the run is whole on disk.
  std::vector<uint64_t> sequences;
  bool settled = false;  // whole, synced and closed
  uint64_t distinct = 0, redelivered = 0, duplicated = 0, reordered = 0, corrupt = 0, misplaced = 0;
  uint64_t read_again = 0;         // filled in from the stream after the delivery
  uint64_t from_earlier = 0;       // held by the file from an earlier reading
  uint64_t next = 0;               // one past the highest index seen
  std::optional<uint64_t> lowest;  // the lowest index seen
  uint64_t lowest_sequence = 0, highest_sequence = 0;  // of the blocks seen
  uint64_t end_sequence = 0;
  std::optional<int64_t> stamp_offset;          // stamp sequence minus index, from the first block
  std::unique_ptr<tools::StampChecker> stamps;  // with --verify, until the run is settled
  std::string path;
  store::FileDescriptor file;
  bool dirty = false;  // written since the last sync
};

// A run whose blocks are asked of the stream: where to look.
struct RunToCheck {
  std::string producer;
  uint64_t run = 0;
  std::optional<uint64_t> start_sequence;  // known when this reading saw the start
  uint64_t lowest_sequence = 0;            // of what this reading got of the run
};

// Every run seen, placing each block at its index in the run's file, so that
// a message delivered again or out of order changes nothing in the output.
class RunBook {
 public:
  explicit RunBook(const Options &options) : options_(options) {}

  // `sequence`: the start message's place in the stream.
  void start(const std::string &producer, uint64_t run, uint64_t sequence);
  // `sequence`: the end message's place in the stream.
  void end(const std::string &producer, uint64_t run, uint64_t blocks, std::string reason,
           uint64_t sequence);
  // Records and writes one block; an error text when it could not be written
  // (the message must then not be acknowledged).
  std::optional<std::string> block(const BlockMessage &message);
  void malformed() { ++malformed_; }
  // Makes what was written durable before the acknowledgements go.
  std::optional<std::string> sync();

  // Ended runs that this reading does not hold whole, for the stream to fill;
  // and, when `unended_without_start`, runs not ended whose start it did not
  // see, for the stream to say whether it holds the start.
  std::vector<RunToCheck> runs_to_check(bool unended_without_start = false) const;
  uint64_t blocks_held() const;
  // The stream no longer holds the run's start: its head went before this reading.
  void start_gone(const std::string &producer, uint64_t run);
  void start_found(const std::string &producer, uint64_t run, uint64_t sequence);

  // Counts, of the blocks of ended runs this reading lacks, those that the
  // run files already hold from an earlier reading.
  std::optional<std::string> count_from_files();
  // Writes each ended run that is still not whole to "<file>.partial", with
  // only the blocks that came, in index order, and removes its file: a file
  // at the run's name is always the whole run.
  std::optional<std::string> write_partials();

  // Per-run lines and the closing line; true when every run is whole (or
  // not ended yet and without a gap) and everything verified.
  bool report(bool quiet, const ReadingContext &context) const;

 private:
  RunState &state(const std::string &producer, uint64_t run);
  std::optional<std::string> open_file(const std::string &producer, uint64_t run, RunState &state);
  void count_earlier_blocks(RunState &run);
  std::optional<std::string> write_partial(RunState &run);
  const Options &options_;
  std::map<std::pair<std::string, uint64_t>, RunState> runs_;
  uint64_t malformed_ = 0;
};

}  // namespace mirvo::consume
