#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_descriptor.h"
#include "options.h"

namespace mirvo::consume {

// A block message as read from the stream.
struct BlockMessage {
  std::string producer;
  uint64_t run = 0, index = 0;
  uint64_t delivered = 1;  // how often the stream has delivered this message
  const unsigned char *payload = nullptr;
  std::size_t size = 0;
  bool second_pass = false;  // read again to fill what the consumer skipped
};

// What this consumer has seen of one run, and its output file.
struct RunState {
  bool saw_start = false;
  uint64_t start_sequence = 0;       // the start message's place in the stream
  std::optional<uint64_t> expected;  // the run-end's block count
  std::string end_reason;
  std::vector<bool> seen;  // by index; dropped once the run is whole on disk
  bool settled = false;    // whole, synced and closed
  uint64_t distinct = 0, redelivered = 0, duplicated = 0, reordered = 0, corrupt = 0, misplaced = 0;
  uint64_t read_again = 0;              // filled in by the second pass
  uint64_t next = 0;                    // one past the highest index seen
  std::optional<uint64_t> lowest;       // the lowest index seen
  std::optional<int64_t> stamp_offset;  // stamp sequence minus index, from the first block
  std::string path;
  store::FileDescriptor file;
  bool dirty = false;  // written since the last sync
};

// Every run seen, placing each block at its index in the run's file, so that
// a message delivered again or out of order changes nothing in the output.
class RunBook {
 public:
  explicit RunBook(const Options &options) : options_(options) {}

  // `sequence`: the start message's place in the stream.
  void start(const std::string &producer, uint64_t run, uint64_t sequence);
  void end(const std::string &producer, uint64_t run, uint64_t blocks, std::string reason);
  // Records and writes one block; an error text when it could not be written
  // (the message must then not be acknowledged).
  std::optional<std::string> block(const BlockMessage &message);
  void malformed() { ++malformed_; }
  // Makes what was written durable before the acknowledgements go.
  std::optional<std::string> sync();

  // Producers with a run that this reading saw start and end, yet not whole,
  // each with the stream sequence of its earliest such run's start.
  std::map<std::string, uint64_t> producers_with_gaps() const;

  // Per-run lines and the closing line; true when everything verified.
  bool report(bool quiet) const;

 private:
  RunState &state(const std::string &producer, uint64_t run);
  const Options &options_;
  std::map<std::pair<std::string, uint64_t>, RunState> runs_;
  uint64_t malformed_ = 0;
};

}  // namespace mirvo::consume
