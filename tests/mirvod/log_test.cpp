// mirvod's log: the priority of each line where standard error is the
// journal (JOURNAL_STREAM), into a systemd-journald of the test's own or,
// where no journal socket answers, as the stream's "<N>" prefixes; and a
// time and a level word on each line of a service run by hand.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>

#include "library_producer.h"
#include "scripted_producer.h"
#include "service_process.h"

namespace mirvo::test {
namespace {

// sd-daemon(3)'s priorities.
constexpr int kError = 3, kWarning = 4, kNotice = 5, kInfo = 6;

struct Event {
  const char *text;  // in the line's message
  int priority;
};

// What go_through_events provokes, each with the priority its line needs.
const Event kEvents[] = {
    {"started: 3 producers", kNotice},
    {"refused: waiting: ", kWarning},  // nothing listens on its host
    {"streaming: run 1 started", kInfo},
    {"streaming: run 1 ended: end-of-data, 5 blocks", kInfo},
    {"stalling: run 1 started", kInfo},
    {"stalling: run 1 ended: timeout", kWarning},
    {"reloading ", kNotice},
    {"reload refused: data_dir", kWarning},
    {"stopping: ending every session", kNotice},
    {"stopped", kNotice},
    {"missing.toml: cannot read the configuration", kError},  // a second start
};

enum class JournalStream { none, standard_error, elsewhere };

// mirvod with `args`; JOURNAL_STREAM names its standard error, as systemd
// sets it, or its standard output (a variable inherited by a process whose
// standard error went elsewhere), or is not set.
std::unique_ptr<HostProcess> start_mirvod(const std::vector<std::string> &args,
                                          JournalStream stream) {
  return std::make_unique<HostProcess>([args, stream] {
    ::unsetenv("JOURNAL_STREAM");
    struct stat named {};
    if (stream != JournalStream::none &&
        ::fstat(stream == JournalStream::standard_error ? 2 : 1, &named) == 0)
      ::setenv("JOURNAL_STREAM",
               (std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino)).c_str(), 1);
    std::vector<char *> argv{const_cast<char *>("mirvod")};
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(MIRVOD_PROGRAM, argv.data());
    return 127;
  });
}

// A producer streaming `count` blocks from 127.0.0.<host>.
std::unique_ptr<ScriptedHost> producer_at(int host, std::uint64_t count) {
  static std::string addresses[256];
  addresses[host] = "127.0.0." + std::to_string(host);
  return start_producer(in_order(count), "test-producer", addresses[host].c_str());
}

// Whether `text` has reached the log of `service`.
using Seen = std::function<bool(const HostProcess &service, std::string_view text)>;

// Runs mirvod through kEvents. Returns what the service and the failed
// start wrote on standard error.
std::string go_through_events(const std::filesystem::path &dir, JournalStream stream,
                              const Seen &seen) {
  const auto config = dir / "mirvod.toml";
  const std::vector<ProducerEntry> producers{
      {"refused", "127.0.0.4"}, {"streaming", "127.0.0.2"}, {"stalling", "127.0.0.3", true, 1}};
  write_file(config, service_config(dir / "data", producers));
  auto streaming = producer_at(2, 5);
  ScriptedProducer stalling("127.0.0.3", stalls_mid_message);
  auto service = start_mirvod({"--config", config.string()}, stream);
  const auto wait_for = [&](std::string_view text) {
    EXPECT_TRUE(eventually([&] { return seen(*service, text); }, 20s, text)) << service->err();
  };
  wait_for("refused: waiting: ");
  wait_for("streaming: run 1 ended: ");
  wait_for("stalling: run 1 ended: ");
  write_file(config, service_config(dir / "elsewhere", producers));
  ::kill(service->pid(), SIGHUP);
  wait_for("reload refused: ");
  ::kill(service->pid(), SIGTERM);
  EXPECT_EQ(service->wait_exit(10s), 0) << service->err();

  auto failed = start_mirvod({"--config", (dir / "missing.toml").string()}, stream);
  EXPECT_EQ(failed->wait_exit(10s), 2) << failed->err();
  return service->err() + failed->err();
}

bool in_stderr(const HostProcess &service, std::string_view text) {
  return service.err().find(text) != std::string::npos;
}

// An empty /run of the test's own: no journal socket of the machine's is
// reached, and a journald started here is the only one.
bool private_run(std::string &why) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "size=16m,mode=0755") != 0) {
    why = std::string("no private mount namespace for /run: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line of `lines` that holds `text`, or "".
std::string line_with(const std::vector<std::string> &lines, std::string_view text) {
  for (const std::string &line : lines)
    if (line.find(text) != std::string::npos) return line;
  return {};
}

TEST(MirvodLogToTheJournalStream, WithoutAJournalSocketEachLineCarriesItsPriorityPrefix) {
  std::string why;
  if (!private_run(why) && std::filesystem::exists("/run/systemd/journal/socket"))
    GTEST_SKIP() << why << ", and the machine's journal would take the lines";
  TempDir dir;
  const auto lines =
      lines_of(go_through_events(dir.path(), JournalStream::standard_error, in_stderr));
  for (const Event &event : kEvents) {
    const std::string line = line_with(lines, event.text);
    EXPECT_TRUE(line.starts_with("<" + std::to_string(event.priority) + ">"))
        << "expected <" << event.priority << "> before \"" << event.text << "\", got \"" << line
        << "\"";
  }
  // The journal adds its own time and name.
  const std::regex prefixed("<[3-7]>[^<].*");
  for (const std::string &line : lines)
    EXPECT_TRUE(std::regex_match(line, prefixed)) << "not a prefixed line: \"" << line << "\"";
}

// A systemd-journald of the test's own in its private /run (see
// private_run), keeping its journal there in memory.
class PrivateJournald {
 public:
  static const char *binary() {
    for (const char *path : {"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"})
      if (::access(path, X_OK) == 0) return path;
    return nullptr;
  }
  PrivateJournald() {
    // A drop-in under /run outweighs the machine's journald.conf.
    std::filesystem::create_directories("/run/systemd/journald.conf.d");
    write_file("/run/systemd/journald.conf.d/zz-mirvod-test.conf",
               "[Journal]\nStorage=volatile\nReadKMsg=no\nAudit=no\nForwardToSyslog=no\n"
               "ForwardToKMsg=no\nForwardToConsole=no\nForwardToWall=no\n");
    process_ = std::make_unique<HostProcess>([] {
      ::execl(binary(), "systemd-journald", nullptr);
      return 127;
    });
    ready_ = eventually([] { return std::filesystem::exists(kSocket); }, 10s, "journald's socket");
  }
  ~PrivateJournald() {
    ::kill(process_->pid(), SIGTERM);
    process_->wait_exit(5s);
  }
  bool ready() const { return ready_; }
  std::string log() const { return process_->err(); }

  // The messages of mirvod that `journalctl <filters>` shows, one a line.
  std::string messages(const std::vector<std::string> &filters) const {
    HostProcess journalctl([&filters] {
      std::vector<std::string> args{"journalctl",   "--directory=/run/log/journal",
                                    "--no-pager",   "--quiet",
                                    "--output=cat", "--identifier=mirvod"};
      args.insert(args.end(), filters.begin(), filters.end());
      std::vector<char *> argv;
      for (auto &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("journalctl", argv.data());
      return 127;
    });
    journalctl.wait_exit(10s);
    return journalctl.out();
  }

 private:
  static constexpr const char *kSocket = "/run/systemd/journal/socket";
  std::unique_ptr<HostProcess> process_;
  bool ready_ = false;
};

TEST(MirvodLogToTheJournal, EachLineHasItsPriorityAndTheProducerAndRunItIsAbout) {
  std::string why;
  if (!private_run(why)) GTEST_SKIP() << why;
  if (PrivateJournald::binary() == nullptr)
    GTEST_SKIP() << "no systemd-journald here (scripts/install-deps monitoring)";
  PrivateJournald journald;
  ASSERT_TRUE(journald.ready()) << journald.log();
  TempDir dir;
  const std::string on_stderr = go_through_events(
      dir.path(), JournalStream::standard_error, [&](const HostProcess &, std::string_view text) {
        return journald.messages({}).find(text) != std::string::npos;
      });
  EXPECT_EQ(on_stderr, "") << "every line goes to the journal once";

  for (const Event &event : kEvents) {
    const std::string priority = std::to_string(event.priority);
    const std::string shown = journald.messages({"--priority=" + priority + ".." + priority});
    EXPECT_NE(shown.find(event.text), std::string::npos)
        << "expected \"" << event.text << "\" at priority " << priority << "; journalctl -p "
        << priority << ".." << priority << " shows:\n"
        << shown;
  }
  const std::string warnings = journald.messages({"--priority=warning"});
  EXPECT_EQ(warnings.find("streaming: run 1 started"), std::string::npos) << warnings;

  // journalctl PRODUCER=... RUN=... selects the lines about one run.
  const std::string run = journald.messages({"PRODUCER=streaming", "RUN=1"});
  EXPECT_NE(run.find("streaming: run 1 started"), std::string::npos) << run;
  EXPECT_NE(run.find("streaming: run 1 ended: end-of-data"), std::string::npos) << run;
  for (const std::string &line : lines_of(run))
    EXPECT_TRUE(line.starts_with("streaming: run 1 ")) << "not about run 1: \"" << line << "\"";
  const std::string refused = journald.messages({"PRODUCER=refused"});
  EXPECT_NE(refused.find("refused: waiting: "), std::string::npos) << refused;
  for (const std::string &line : lines_of(refused))
    EXPECT_TRUE(line.starts_with("refused: ")) << "not about producer refused: \"" << line << "\"";
}

// A line of a service run by hand: its UTC time to the millisecond, the
// program, and the level for warnings and errors.
struct Terminal {
  const char *name;
  JournalStream stream;
};

void PrintTo(const Terminal &terminal, std::ostream *out) { *out << terminal.name; }

class MirvodLogOnATerminal : public ::testing::TestWithParam<Terminal> {};

TEST_P(MirvodLogOnATerminal, EachLineStartsWithItsTimeAndWarningsAndErrorsSaySo) {
  TempDir dir;
  const auto lines = lines_of(go_through_events(dir.path(), GetParam().stream, in_stderr));
  const std::regex timed(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z mirvod: (warning: |error: )?.+)");
  for (const std::string &line : lines)
    EXPECT_TRUE(std::regex_match(line, timed)) << "not a timed line: \"" << line << "\"";
  const char *const words[] = {"", "", "", "error: ", "warning: ", "", "", ""};
  for (const Event &event : kEvents) {
    const std::string line = line_with(lines, event.text);
    const std::string word = words[event.priority];
    const auto at = line.find(" mirvod: ");
    const std::string rest = at == std::string::npos ? "" : line.substr(at + 9);
    EXPECT_TRUE(rest.starts_with(word) &&
                (!word.empty() || !(rest.starts_with("warning: ") || rest.starts_with("error: "))))
        << "expected \"mirvod: " << word << "\" before \"" << event.text << "\", got \"" << line
        << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, MirvodLogOnATerminal,
                         ::testing::Values(Terminal{"NoJournalStream", JournalStream::none},
                                           // systemd's variable, inherited by a mirvod whose
                                           // standard error goes to another file.
                                           Terminal{"JournalStreamOfAnotherFile",
                                                    JournalStream::elsewhere}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace mirvo::test
