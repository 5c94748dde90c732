// Writes runs through the store for the Python read side's tests, as the
// service would: run_writer_tool DATA_DIR raw|hdf5 [ROTATE_BYTES]
// Opening the store recovers what a killed writer left. Then it reads
// commands from stdin, one a line:
//   append N   appends N blocks, flushes, prints "blocks TOTAL"
//   add N      appends N blocks and leaves flushing to the store's policy
//   finish     ends the run as end-of-data, prints "finished"
//   metadata JSON  (before the run's first block) gives the run the
//              metadata of a JSON object, prints "metadata KEYS"
//   stamps     (before the run's first block) makes the run stamped, block
//              i numbered 1000 + i, prints "stamps"
// At the end of its input it exits with the run left open. Byte j of block
// i is (31 * i + j) mod 256.
#include <time.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "store.h"

namespace {

int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int fail(const std::string &text) {
  std::cerr << "run_writer_tool: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace mirvo::store;
  if (argc < 3) return fail("usage: run_writer_tool DATA_DIR raw|hdf5 [ROTATE_BYTES]");
  StoreSettings settings;
  settings.data_dir = argv[1];
  settings.format = std::string(argv[2]) == "hdf5" ? Format::hdf5 : Format::raw;
  if (argc > 3) settings.rotate_bytes = std::strtoull(argv[3], nullptr, 10);
  settings.hdf5.chunk_blocks = 4;
  auto store = Store::open(settings);
  if (!store) return fail(store.error());

  std::unique_ptr<RunWriter> writer;
  RunMetadata metadata;
  bool stamped = false;
  std::array<std::byte, kPayloadSize> block{};
  std::string command;
  while (std::cin >> command) {
    if (command == "metadata" && !writer) {
      std::string json;
      std::getline(std::cin, json);
      auto read = metadata_from_json(json);
      if (!read) return fail("metadata takes a JSON object");
      metadata = std::move(*read);
      std::cout << "metadata " << metadata.size() << std::endl;
      continue;
    }
    if (command == "stamps" && !writer) {
      stamped = true;
      std::cout << "stamps" << std::endl;
      continue;
    }
    if (!writer) {
      auto begun = (*store)->begin_run("daq-1", "192.0.2.11", metadata, stamped);
      if (!begun) return fail(begun.error());
      writer = std::move(begun).value();
    }
    if (command == "append" || command == "add") {
      uint64_t count = 0;
      if (!(std::cin >> count) || count > 100'000) return fail("append takes a count");
      for (uint64_t n = 0; n < count; ++n) {
        const uint64_t i = writer->record().blocks;
        for (std::size_t j = 0; j < block.size(); ++j)
          block[j] = static_cast<std::byte>((31 * i + j) & 0xff);
        const std::optional<uint64_t> sequence =
            stamped ? std::optional<uint64_t>(1000 + i) : std::nullopt;
        if (Status appended = writer->append(block, realtime_ns(), sequence); !appended)
          return fail(appended.text);
      }
      if (command == "append")
        if (Status flushed = writer->flush(); !flushed) return fail(flushed.text);
      std::cout << "blocks " << writer->record().blocks << std::endl;
    } else if (command == "finish") {
      if (Status finished = writer->finish(EndReason::end_of_data, {}, ""); !finished)
        return fail(finished.text);
      std::cout << "finished" << std::endl;
      return 0;
    } else {
      return fail("unknown command " + command);
    }
  }
  // Left open, as a killed service leaves it: no destructor runs.
  std::_Exit(0);
}
