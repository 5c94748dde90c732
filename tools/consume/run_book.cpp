#include "run_book.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "block_stamp.h"

namespace mirvo::consume {
namespace {

// An index this far past the number of blocks the run has shown is a
// malformed message, not a reason to grow the table or the file: what a
// stream can make this reader hold grows only with what it really sent.
constexpr uint64_t kIndexLeap = 1u << 20;

std::string count_text(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RunState &RunBook::state(const std::string &producer, uint64_t run) {
  return runs_[{producer, run}];
}

void RunBook::start(const std::string &producer, uint64_t run, uint64_t sequence) {
  RunState &run_state = state(producer, run);
  run_state.saw_start = true;
  run_state.start_sequence = sequence;
  if (!options_.quiet)
    std::fprintf(stderr, "mirvo-consume: %s run %llu started\n", producer.c_str(),
                 static_cast<unsigned long long>(run));
}

void RunBook::end(const std::string &producer, uint64_t run, uint64_t blocks, std::string reason) {
  RunState &run_state = state(producer, run);
  run_state.expected = blocks;
  run_state.end_reason = std::move(reason);
  if (!options_.quiet)
    std::fprintf(stderr, "mirvo-consume: %s run %llu ended: %s, %s\n", producer.c_str(),
                 static_cast<unsigned long long>(run), run_state.end_reason.c_str(),
                 count_text(blocks, "block", "blocks").c_str());
}

std::optional<std::string> RunBook::block(const BlockMessage &message) {
  // The second pass only fills runs this reading saw start and end.
  if (message.second_pass) {
    const auto known = runs_.find({message.producer, message.run});
    if (known == runs_.end() || !known->second.saw_start || !known->second.expected)
      return std::nullopt;
  }
  RunState &run = state(message.producer, message.run);
  if (message.index >= run.distinct + kIndexLeap) {
    ++malformed_;
    return std::nullopt;
  }
  // A block seen before is the same message delivered again, or, delivered
  // for the first time, a second copy the stream holds.
  if (run.settled || (message.index < run.seen.size() && run.seen[message.index])) {
    if (message.second_pass) return std::nullopt;
    if (message.delivered > 1)
      ++run.redelivered;
    else
      ++run.duplicated;
    return std::nullopt;
  }
  if (options_.out) {
    if (!run.file.valid()) {
      run.path = output_path(*options_.out, message.producer, message.run);
      run.file.reset(::open(run.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!run.file.valid()) return "cannot open " + run.path + ": " + std::strerror(errno);
    }
    const off_t at = static_cast<off_t>(message.index * message.size);
    std::size_t done = 0;
    while (done < message.size) {
      const ssize_t wrote = ::pwrite(run.file.get(), message.payload + done, message.size - done,
                                     at + static_cast<off_t>(done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return "cannot write " + run.path + ": " + std::strerror(errno);
      done += static_cast<std::size_t>(wrote);
    }
    run.dirty = true;
  }
  if (message.index >= run.seen.size()) run.seen.resize(message.index + 1, false);
  run.seen[message.index] = true;
  ++run.distinct;
  if (message.second_pass) ++run.read_again;
  if (message.index + 1 < run.next) ++run.reordered;
  run.next = std::max(run.next, message.index + 1);
  run.lowest = std::min(run.lowest.value_or(message.index), message.index);
  if (options_.verify) {
    const tools::StampCheck stamp = tools::check_block(message.payload);
    if (!stamp.intact) {
      ++run.corrupt;
    } else {
      const int64_t offset =
          static_cast<int64_t>(stamp.sequence) - static_cast<int64_t>(message.index);
      if (!run.stamp_offset) run.stamp_offset = offset;
      if (*run.stamp_offset != offset) ++run.misplaced;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RunBook::sync() {
  for (auto &[key, run] : runs_) {
    if (!run.dirty) continue;
    if (::fdatasync(run.file.get()) != 0)
      return "cannot sync " + run.path + ": " + std::strerror(errno);
    run.dirty = false;
  }
  // A run whole on disk needs neither its table nor its file any more: what
  // a reader holds stays bounded over months of runs.
  for (auto &[key, run] : runs_) {
    if (run.settled || !run.expected || run.distinct < *run.expected) continue;
    run.settled = true;
    run.file.reset();
    run.seen = {};
  }
  return std::nullopt;
}

std::map<std::string, uint64_t> RunBook::producers_with_gaps() const {
  std::map<std::string, uint64_t> producers;
  for (const auto &[key, run] : runs_) {
    if (!run.saw_start || !run.expected || run.distinct >= *run.expected) continue;
    const auto [at, added] = producers.emplace(key.first, run.start_sequence);
    if (!added) at->second = std::min(at->second, run.start_sequence);
  }
  return producers;
}

bool RunBook::report(bool quiet) const {
  bool passed = malformed_ == 0;
  uint64_t blocks = 0;
  std::set<std::string> producers;
  for (const auto &[key, run] : runs_) {
    const auto &[producer, number] = key;
    producers.insert(producer);
    blocks += run.distinct;
    std::string line = producer + " run " + std::to_string(number) + ": " +
                       count_text(run.distinct, "block", "blocks");
    bool run_passed = true;
    if (run.expected && run.saw_start) {
      if (run.distinct < *run.expected) {
        line += ", " + std::to_string(*run.expected - run.distinct) + " of " +
                std::to_string(*run.expected) + " missing";
        run_passed = false;
      } else {
        line += ", whole";
      }
    } else if (!run.saw_start) {
      line += ", begun before this reading";
      // Of an ended run, everything from the first block this reading saw
      // to the last should have come.
      const uint64_t from = run.lowest.value_or(0);
      const uint64_t should = run.expected && *run.expected > from ? *run.expected - from : 0;
      if (run.expected && run.distinct < should) {
        line += ", " + std::to_string(should - run.distinct) + " missing after index " +
                std::to_string(from);
        run_passed = false;
      }
    } else {
      line += ", not ended yet";
    }
    if (options_.verify) {
      if (run.corrupt > 0) line += ", " + count_text(run.corrupt, "corrupt", "corrupt");
      if (run.misplaced > 0)
        line += ", " + count_text(run.misplaced, "block stamped out of place",
                                  "blocks stamped out of place");
      run_passed = run_passed && run.corrupt == 0 && run.misplaced == 0;
    }
    if (run.duplicated > 0) {
      line += ", " + count_text(run.duplicated, "duplicate", "duplicates");
      run_passed = false;
    }
    if (run.reordered > 0)
      line += ", " + count_text(run.reordered, "arrived out of order", "arrived out of order");
    if (run.redelivered > 0)
      line += ", " + count_text(run.redelivered, "redelivery", "redeliveries");
    if (run.read_again > 0)
      line += ", " + count_text(run.read_again, "block", "blocks") + " read in a second pass";
    if (options_.verify) line += run_passed ? "; verified" : "; FAILED";
    passed = passed && run_passed;
    if (!quiet || !run_passed) std::fprintf(stderr, "mirvo-consume: %s\n", line.c_str());
  }
  if (malformed_ > 0)
    std::fprintf(stderr, "mirvo-consume: %s not from a receiving service, skipped\n",
                 count_text(malformed_, "message", "messages").c_str());
  if (!quiet)
    std::fprintf(stderr, "mirvo-consume: %s in %s of %s%s\n",
                 count_text(blocks, "block", "blocks").c_str(),
                 count_text(runs_.size(), "run", "runs").c_str(),
                 count_text(producers.size(), "producer", "producers").c_str(),
                 !options_.verify ? ""
                 : passed         ? "; all verified"
                                  : "; verification FAILED");
  return passed;
}

}  // namespace mirvo::consume
