/*
 * Generates block contents for the store tests and reads back what the store wrote. A block
 * depends only on its index, so holds_blocks can rebuild the expected bytes without keeping any.
 * Sidecars go through a python3 child, which makes the JSON check independent of the store's own
 * code.
 */
#include "store_fixture.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "temp_file.h"

namespace mirvo::store::test {

std::vector<std::byte> payload(uint64_t i) {
  std::vector<std::byte> bytes(kPayloadSize);
  // The added 1 keeps block 0 from starting at zero, a state the shifts and XORs below never
  // leave: its bytes would all be zero.
  uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (auto &b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::byte>(x);
  }
  return bytes;
}

std::string payloads(uint64_t first, uint64_t count) {
  std::string out;
  for (uint64_t i = first; i < first + count; ++i) {
    const auto p = payload(i);
    out.append(reinterpret_cast<const char *>(p.data()), p.size());
  }
  return out;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string file_bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

::testing::AssertionResult holds_blocks(const std::filesystem::path &path, uint64_t first,
                                        uint64_t count) {
  const std::string bytes = file_bytes(path);
  // Checking the size first also keeps the offsets below within the string.
  if (bytes.size() != count * kPayloadSize)
    return ::testing::AssertionFailure() << path << " has " << bytes.size() << " bytes, not "
                                         << count << " blocks of " << kPayloadSize;
  for (uint64_t i = 0; i < count; ++i)
    if (bytes.compare(i * kPayloadSize, kPayloadSize, payloads(first + i, 1)) != 0)
      return ::testing::AssertionFailure()
             << path << ": block " << i << " is not block " << first + i << " of the run";
  return ::testing::AssertionSuccess();
}

std::map<std::string, std::string> json_fields(const std::filesystem::path &path) {
  // json.dumps escapes tabs and newlines, so each value stays on one line after its tab.
  static constexpr const char *kProgram =
      "import json, sys\n"
      "with open(sys.argv[1], encoding='utf-8', errors='strict') as f:\n"
      "    d = json.load(f)\n"
      "for k, v in d.items():\n"
      "    print(k + '\\t' + json.dumps(v))\n";
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("python3", "python3", "-c", kProgram, path.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads to the end of the pipe before waiting, since a child facing a full pipe would never
  // exit. The end is seen only because the parent closed its own write end.
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Covers a failed fork, a missing python3 (127) and a parser error alike: the result is empty.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return {};
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) fields[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return fields;
}

std::filesystem::path run_folder(const StoreSettings &settings, const RunRecord &run) {
  // The folder is named after the UTC day of the start, so a run that passes midnight keeps its
  // first day's folder.
  const time_t seconds = static_cast<time_t>(run.started_ns / 1'000'000'000);
  struct tm fields {};
  ::gmtime_r(&seconds, &fields);
  char date[16];
  ::strftime(date, sizeof date, "%Y-%m-%d", &fields);
  return settings.data_dir / run.producer / date;
}

}  // namespace mirvo::store::test
