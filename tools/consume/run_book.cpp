#include "run_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "block_stamp.h"
#include "stamp_checker.h"

namespace mirvo::consume {
namespace {

// An index this far past the number of blocks the run has shown is a
// malformed message, not a reason to grow the table or the file: what a
// stream can make this reader hold grows only with what it really sent.
constexpr uint64_t kIndexLeap = 1u << 20;
// A run joined part-way (its start read by an earlier reading) may begin up
// to here: 2^24 blocks, 256 GiB of payload, a table of 128 MiB.
constexpr uint64_t kJoinCeiling = uint64_t{1} << 24;
// In a run's table: a block that only the file of an earlier reading holds.
constexpr uint64_t kFromFile = UINT64_MAX;

std::string count_text(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string range_text(uint64_t first, uint64_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// The index ranges in [0, end) that the table does not hold, as "a-b, c".
std::vector<std::pair<uint64_t, uint64_t>> gaps_of(const std::vector<uint64_t> &sequences,
                                                   uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  for (uint64_t index = 0; index < end; ++index) {
    if (index < sequences.size() && sequences[index] != 0) continue;
    if (!gaps.empty() && gaps.back().second + 1 == index)
      gaps.back().second = index;
    else
      gaps.emplace_back(index, index);
  }
  return gaps;
}

std::string ranges_text(const std::vector<std::pair<uint64_t, uint64_t>> &ranges) {
  constexpr std::size_t kShown = 8;
  std::string text;
  for (std::size_t at = 0; at < ranges.size() && at < kShown; ++at)
    text += (at == 0 ? "" : ", ") + range_text(ranges[at].first, ranges[at].second);
  if (ranges.size() > kShown) text += " and " + std::to_string(ranges.size() - kShown) + " more";
  return text;
}

std::optional<std::string> write_all(int fd, const unsigned char *data, std::size_t size, off_t at,
                                     const std::string &path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return "cannot write " + path + ": " + std::strerror(errno);
    done += static_cast<std::size_t>(wrote);
  }
  return std::nullopt;
}

bool read_all(int fd, unsigned char *data, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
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

void RunBook::end(const std::string &producer, uint64_t run, uint64_t blocks, std::string reason,
                  uint64_t sequence) {
  RunState &run_state = state(producer, run);
  run_state.end_sequence = sequence;
  run_state.expected = blocks;
  run_state.end_reason = std::move(reason);
  if (!options_.quiet)
    std::fprintf(stderr, "mirvo-consume: %s run %llu ended: %s, %s\n", producer.c_str(),
                 static_cast<unsigned long long>(run), run_state.end_reason.c_str(),
                 count_text(blocks, "block", "blocks").c_str());
}

std::optional<std::string> RunBook::open_file(const std::string &producer, uint64_t run,
                                              RunState &state) {
  if (state.file.valid()) return std::nullopt;
  state.path = output_path(*options_.out, producer, run);
  state.file.reset(::open(state.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!state.file.valid()) return "cannot open " + state.path + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> RunBook::block(const BlockMessage &message) {
  // What is read from the stream only fills runs whose end this reading saw.
  if (message.second_pass) {
    const auto known = runs_.find({message.producer, message.run});
    if (known == runs_.end() || !known->second.expected) return std::nullopt;
  }
  RunState &run = state(message.producer, message.run);
  const uint64_t from =
      run.lowest.value_or(run.saw_start ? 0 : std::min(message.index, kJoinCeiling));
  if (message.index >= from + run.distinct + kIndexLeap) {
    ++malformed_;
    return std::nullopt;
  }
  // A block seen before is the same message delivered again (the same
  // stream sequence) or a second copy that the stream holds (another one).
  // A run whole on disk keeps only its highest sequence: the stream stores a
  // second copy after the first, so a copy above it is a duplicate.
  if (run.settled || (message.index < run.sequences.size() && run.sequences[message.index] != 0)) {
    if (message.second_pass) return std::nullopt;
    const bool same = run.settled ? message.sequence <= run.highest_sequence
                                  : run.sequences[message.index] == message.sequence;
    if (same)
      ++run.redelivered;
    else
      ++run.duplicated;
    return std::nullopt;
  }
  if (options_.out) {
    if (auto error = open_file(message.producer, message.run, run)) return error;
    if (auto error = write_all(run.file.get(), message.payload, message.size,
                               static_cast<off_t>(message.index * message.size), run.path))
      return error;
    run.dirty = true;
  }
  if (message.index >= run.sequences.size()) run.sequences.resize(message.index + 1, 0);
  run.sequences[message.index] = message.sequence;
  ++run.distinct;
  if (message.second_pass)
    ++run.read_again;
  else if (message.index + 1 < run.next)
    ++run.reordered;
  run.next = std::max(run.next, message.index + 1);
  run.lowest = std::min(run.lowest.value_or(message.index), message.index);
  run.lowest_sequence =
      run.lowest_sequence == 0 ? message.sequence : std::min(run.lowest_sequence, message.sequence);
  run.highest_sequence = std::max(run.highest_sequence, message.sequence);
  if (options_.verify) {
    // The one stamp checker counts damage; where the run's file puts a block
    // is its index, so the stamp must keep the run's distance to it.
    if (!run.stamps) run.stamps = std::make_unique<tools::StampChecker>();
    const uint64_t corrupt_before = run.stamps->counts().corrupt;
    run.stamps->check(message.payload, message.index, tools::stamp_clock_ns());
    if (run.stamps->counts().corrupt == corrupt_before) {
      const tools::StampCheck stamp = tools::check_block(message.payload);
      const int64_t offset =
          static_cast<int64_t>(stamp.sequence) - static_cast<int64_t>(message.index);
      if (!run.stamp_offset) run.stamp_offset = offset;
      if (*run.stamp_offset != offset) ++run.misplaced;
    }
    run.corrupt += run.stamps->counts().corrupt - corrupt_before;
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
    run.sequences = {};
    run.stamps.reset();
  }
  return std::nullopt;
}

std::vector<RunToCheck> RunBook::runs_to_check(bool unended_without_start) const {
  std::vector<RunToCheck> runs;
  for (const auto &[key, run] : runs_) {
    const bool unended = !run.expected && unended_without_start && !run.saw_start &&
                         !run.start_gone && run.lowest_sequence != 0;
    if (!unended && (run.settled || !run.expected || run.distinct >= *run.expected)) continue;
    runs.push_back({key.first, key.second,
                    run.saw_start ? std::optional<uint64_t>(run.start_sequence) : std::nullopt,
                    run.lowest_sequence != 0 ? run.lowest_sequence : run.end_sequence});
  }
  return runs;
}

uint64_t RunBook::blocks_held() const {
  uint64_t held = 0;
  for (const auto &[key, run] : runs_) held += run.distinct;
  return held;
}

void RunBook::start_gone(const std::string &producer, uint64_t run) {
  state(producer, run).start_gone = true;
}

void RunBook::start_found(const std::string &producer, uint64_t run, uint64_t sequence) {
  RunState &run_state = state(producer, run);
  run_state.saw_start = true;
  run_state.start_sequence = sequence;
}

void RunBook::count_earlier_blocks(RunState &run) {
  // A block another reading wrote and synced is data in the file at its
  // place; a block never written is a hole there.
  struct stat about {};
  if (::fstat(run.file.get(), &about) != 0) return;
  const std::size_t size = tools::kStampedPayloadSize;
  const uint64_t held =
      std::min<uint64_t>(*run.expected, static_cast<uint64_t>(about.st_size) / size);
  if (held > run.sequences.size()) run.sequences.resize(held, 0);
  std::vector<unsigned char> payload(size);
  for (uint64_t index = 0; index < held; ++index) {
    if (run.sequences[index] != 0) continue;
    const off_t at = static_cast<off_t>(index * size);
    if (::lseek(run.file.get(), at, SEEK_DATA) != at) continue;
    const off_t hole = ::lseek(run.file.get(), at, SEEK_HOLE);
    if (hole >= 0 && hole < at + static_cast<off_t>(size)) continue;
    // Where a file system does not tell holes, a hole reads as zeros: a
    // block of zeros counts as not there.
    if (!read_all(run.file.get(), payload.data(), size, at) ||
        std::all_of(payload.begin(), payload.end(), [](unsigned char c) { return c == 0; }))
      continue;
    if (options_.verify) {
      const tools::StampCheck stamp = tools::check_block(payload.data());
      const int64_t offset = static_cast<int64_t>(stamp.sequence) - static_cast<int64_t>(index);
      if (!stamp.intact)
        ++run.corrupt;
      else if (run.stamp_offset.value_or(offset) != offset)
        ++run.misplaced;
    }
    run.sequences[index] = kFromFile;
    ++run.distinct;
    ++run.from_earlier;
  }
}

std::optional<std::string> RunBook::write_partial(RunState &run) {
  if (run.distinct == 0) {
    // Nothing came: no file at all.
    run.file.reset();
    if (::unlink(run.path.c_str()) != 0 && errno != ENOENT)
      return "cannot remove " + run.path + ": " + std::strerror(errno);
    run.path.clear();
    return std::nullopt;
  }
  const std::string partial = run.path + ".partial";
  store::FileDescriptor out(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return "cannot open " + partial + ": " + std::strerror(errno);
  const std::size_t size = tools::kStampedPayloadSize;
  std::vector<unsigned char> payload(size);
  off_t to = 0;
  for (uint64_t index = 0; index < run.sequences.size(); ++index) {
    if (run.sequences[index] == 0) continue;
    if (!read_all(run.file.get(), payload.data(), size, static_cast<off_t>(index * size)))
      return "cannot read " + run.path + ": " + std::strerror(errno);
    if (auto error = write_all(out.get(), payload.data(), size, to, partial)) return error;
    to += static_cast<off_t>(size);
  }
  if (::fdatasync(out.get()) != 0) return "cannot sync " + partial + ": " + std::strerror(errno);
  if (::unlink(run.path.c_str()) != 0)
    return "cannot remove " + run.path + ": " + std::strerror(errno);
  run.file.reset();
  run.path = partial;
  return std::nullopt;
}

std::optional<std::string> RunBook::count_from_files() {
  if (!options_.out) return std::nullopt;
  for (auto &[key, run] : runs_) {
    if (run.settled || !run.expected || run.distinct >= *run.expected) continue;
    if (auto error = open_file(key.first, key.second, run)) return error;
    count_earlier_blocks(run);
  }
  return sync();
}

std::optional<std::string> RunBook::write_partials() {
  if (!options_.out) return std::nullopt;
  for (auto &[key, run] : runs_) {
    if (run.settled || !run.expected || run.distinct >= *run.expected) continue;
    if (auto error = open_file(key.first, key.second, run)) return error;
    if (auto error = write_partial(run)) return error;
  }
  return std::nullopt;
}

bool RunBook::report(bool quiet, const ReadingContext &context) const {
  bool passed = malformed_ == 0;
  uint64_t stored = 0, redelivered = 0, duplicated = 0, from_earlier = 0;
  std::set<std::string> producers;
  // With a durable made now at the stream's first message, every run of a
  // producer from 1 on should be there: one missing went before this reading.
  const bool whole_stream = context.durable_made_now && context.durable_from_start;
  const bool trimmed = context.stream_first_sequence > 1;
  const std::string gone =
      trimmed ? "discarded by the stream's limits before this reading" : "not in the stream";
  std::map<std::string, uint64_t> next_run;
  for (const auto &[key, run] : runs_) {
    const auto &[producer, number] = key;
    // Runs of a producer that are not in the stream at all: before the
    // first one, gone by the stream's limits (where it discarded any; else
    // they were never published into it); between two, gone anyway.
    if (whole_stream) {
      const auto known = next_run.find(producer);
      const uint64_t first_missing = known == next_run.end() ? 1 : known->second;
      if (number > first_missing && (known != next_run.end() || trimmed)) {
        std::fprintf(stderr, "mirvo-consume: %s %s %s: %s\n", producer.c_str(),
                     number - 1 > first_missing ? "runs" : "run",
                     range_text(first_missing, number - 1).c_str(),
                     known == next_run.end() ? gone.c_str() : "not in the stream");
        passed = false;
      }
      next_run[producer] = number + 1;
    }
    producers.insert(producer);
    stored += run.distinct - run.from_earlier;
    from_earlier += run.from_earlier;
    redelivered += run.redelivered;
    duplicated += run.duplicated;
    std::string line = producer + " run " + std::to_string(number) + ": " +
                       count_text(run.distinct, "block", "blocks");
    bool whole = false, run_passed = true;
    // The head of a run the stream holds no start of went before this reading.
    const bool head_gone = run.start_gone;
    if (run.expected) {
      if (run.distinct >= *run.expected) {
        line += ", whole";
        whole = true;
      } else {
        auto gaps = gaps_of(run.sequences, *run.expected);
        if (head_gone && !gaps.empty() && gaps.front().first == 0) {
          line += ", blocks " + range_text(0, gaps.front().second) + " " +
                  (trimmed ? gone : "not in the stream (nor its start)");
          gaps.erase(gaps.begin());
        } else if (!run.saw_start) {
          line += ", begun before this reading";
        }
        if (!gaps.empty()) line += ", blocks " + ranges_text(gaps) + " missing";
        line += " (" + std::to_string(*run.expected - run.distinct) + " of " +
                std::to_string(*run.expected) + " missing)";
        run_passed = false;
      }
    } else {
      if (head_gone) {
        line += ", blocks 0-" + std::to_string(run.lowest.value_or(1) - 1) + " " +
                (trimmed ? gone : "not in the stream (nor its start)");
        run_passed = false;
      } else if (!run.saw_start) {
        line += ", begun before this reading";
      }
      line += ", not ended yet";
      const uint64_t from = run.saw_start ? 0 : run.lowest.value_or(0);
      if (!head_gone && run.distinct < run.next - from) {
        line += ", " + std::to_string(run.next - from - run.distinct) + " missing before index " +
                std::to_string(run.next);
        run_passed = false;
      }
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
    if (run.from_earlier > 0)
      line += ", " + count_text(run.from_earlier, "block", "blocks") +
              " already in the file from an earlier reading";
    if (!whole && run.expected && !run.path.empty()) line += "; written to " + run.path;
    // A run that has not ended is not whole yet: never "verified".
    if (options_.verify)
      line += !run_passed ? "; FAILED" : whole ? "; verified" : "; not verified";
    else if (!run_passed || !whole)
      line += "; not whole";
    run_passed = run_passed && whole;
    passed = passed && run_passed;
    if (!quiet || !run_passed) std::fprintf(stderr, "mirvo-consume: %s\n", line.c_str());
  }
  if (malformed_ > 0)
    std::fprintf(stderr, "mirvo-consume: %s not from a receiving service, skipped\n",
                 count_text(malformed_, "message", "messages").c_str());
  if (!quiet) {
    // Every block received is stored, or counted with why it was not.
    const uint64_t received = stored + redelivered + duplicated + malformed_;
    std::string line = count_text(stored, "block", "blocks") + " stored in " +
                       count_text(runs_.size(), "run", "runs") + " of " +
                       count_text(producers.size(), "producer", "producers") + "; " +
                       std::to_string(received) + " received";
    if (received > stored)
      line += ", " + std::to_string(received - stored) + " not stored (" +
              std::to_string(redelivered) + " delivered again, " + std::to_string(duplicated) +
              " second copies, " + std::to_string(malformed_) + " malformed)";
    if (from_earlier > 0)
      line += "; " + std::to_string(from_earlier) + " held from an earlier reading";
    line += !options_.verify ? (passed ? "" : "; NOT all whole")
            : passed         ? "; all verified"
                             : "; verification FAILED";
    std::fprintf(stderr, "mirvo-consume: %s\n", line.c_str());
  }
  return passed;
}

}  // namespace mirvo::consume
