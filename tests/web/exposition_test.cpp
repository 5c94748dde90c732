// What the metrics page and /status.json make of a snapshot, hostile names
// included: a page Prometheus refuses, or a document a browser cannot parse,
// loses the whole service's monitoring at once.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>

#include "metrics_text.h"
#include "status_json.h"

namespace mirvo::web {
namespace {

// Builds fixed snapshots, renders them with metrics_text or status_json, and looks for exact
// pieces of text in the result. A bare snapshot holds two producers, one with its optional figures
// set and one with most of them unset and bytes in its strings that need escaping; a second
// builder adds the service's own figures and the leases on top. Tests compare the two to tell a
// figure that is absent from one that is zero. The expected strings are worked out by hand from
// the snapshot's numbers, so a change to either builder has to be carried into them. Two
// parameterised suites run one check over a table: metric families against the page, and byte
// strings against json_string.
ServiceSnapshot two_producers() {
  ServiceSnapshot snapshot;
  snapshot.service = "mirvod";
  snapshot.taken_ns = 1'700'000'000'500'000'000;
  ProducerSnapshot streaming;
  streaming.name = "daq-1";
  streaming.host = "192.0.2.11";
  streaming.state = "streaming";
  streaming.up = true;
  // Followed by bytes = 7 * 16372 = 114604, the figure both the page and the JSON must print.
  streaming.blocks = 7;
  streaming.bytes = 7 * 16372;
  // The JSON test expects these reasons in the order given here, end-of-data before closed, which
  // is not alphabetical.
  streaming.runs_by_end_reason = {{"end-of-data", 2}, {"closed", 1}};
  streaming.last_block_ns = 1'700'000'000'250'000'000;
  // The four counts differ so that a swapped pair would show: they come out as lost 1, duplicated
  // 2, reordered 3 and corrupt 4.
  streaming.verify_errors = VerifyCounts{1, 2, 3, 4};
  streaming.backpressure_seconds = 1.5;
  ProducerSnapshot odd;
  // One quote, one backslash and one line feed. The name also starts with "a", unlike daq-1, so a
  // search for {producer="a can only hit this producer.
  odd.name = "a\"b\\c\nd";
  odd.host = "h\xff\x01";
  odd.state = "waiting";
  odd.runs_by_end_reason = {{"end-of-data", 0}, {"closed", 0}};
  odd.last_error = "cannot connect: \"refused\"\n\tagain";
  odd.last_error_ns = 1'700'000'000'125'000'000;
  // The order matters: with_service_figures and the promtool test reach the producers by index, 0
  // for daq-1 and 1 for the odd one.
  snapshot.producers = {streaming, odd};
  return snapshot;
}

// mirvod's own figures beside the producers'.
ServiceSnapshot with_service_figures() {
  // Starts from the bare snapshot and only adds or overwrites, so what the tests expect of daq-1's
  // blocks and bytes holds for both.
  ServiceSnapshot snapshot = two_producers();
  snapshot.version = "1.2.3";
  snapshot.producers[0].run = 12;
  snapshot.producers[0].run_started_ns = 1'700'000'000'125'000'000;
  // 40 << 20 is 41943040 and 1ull << 33 is 8589934592. The second needs the ull suffix, because it
  // does not fit a 32-bit int; it also shows up a figure cut to 32 bits on its way to the page.
  snapshot.process = ProcessSnapshot{12.5, 40 << 20, 1ull << 33, 17, 1024, 1'699'999'000.25};
  // The first disk has a time to full. The second has none, a path with quotes to escape, and the
  // largest 64-bit value, 18446744073709551615, which a double cannot hold exactly.
  snapshot.disks = {DiskSnapshot{"/var/lib/mirvod", 1'000'000, 4'000'000, 250.5},
                    DiskSnapshot{"/srv/\"quoted\"", std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max(), std::nullopt}};
  // The last reload failed, yet the time of a successful one is set: the page must show 0 for the
  // outcome and still give 1700000000.000 for the time.
  snapshot.reload = ReloadSnapshot{false, 1'700'000'000'000'000'000};
  // A member of a group that holds daq-1's lease and stands by for the other.
  snapshot.producers[0].lease = ProducerSnapshot::Lease{true, "recv-1", 1'700'000'000'000'000'000};
  // Not held here, so the holder is another member's name, which the status document must pass on.
  snapshot.producers[1].lease = ProducerSnapshot::Lease{false, "recv-2", 1'700'000'000'000'000'000};
  // Replaces the "waiting" that two_producers set.
  snapshot.producers[1].state = "standby";
  snapshot.takeovers = 3;
  return snapshot;
}

// Matches anywhere in the text, not at line starts. A caller that means a whole value has to
// include what ends it: "} 1" would also be found in "} 12", while "} 1\n" is not.
bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(MetricsPage, SamplesCarryTheProducerAndTheirOwnLabels) {
  const std::string page = metrics_text(two_producers());
  for (const char *line : {
           "mirvo_blocks_received_total{producer=\"daq-1\"} 7\n",
           "mirvo_received_bytes_total{producer=\"daq-1\"} 114604\n",
           "mirvo_runs_total{producer=\"daq-1\",end_reason=\"end-of-data\"} 2\n",
           "mirvo_runs_total{producer=\"daq-1\",end_reason=\"closed\"} 1\n",
           "mirvo_producer_up{producer=\"daq-1\"} 1\n",
           "mirvo_last_block_timestamp_seconds{producer=\"daq-1\"} 1700000000.250\n",
           "mirvo_verify_errors_total{producer=\"daq-1\",kind=\"lost\"} 1\n",
           "mirvo_verify_errors_total{producer=\"daq-1\",kind=\"corrupt\"} 4\n",
           "mirvo_storage_errors_total{producer=\"daq-1\"} 0\n",
           "mirvo_backpressure_seconds_total{producer=\"daq-1\"} 1.5\n",
           "# TYPE mirvo_blocks_received_total counter\n",
           "# TYPE mirvo_producer_up gauge\n",
       })
    EXPECT_TRUE(contains(page, line)) << line << "not in:\n" << page;
  // A producer without a block has no last-block sample rather than a 1970
  // one, and one that is not verified no verification counts rather than zeros.
  EXPECT_FALSE(contains(page, "mirvo_last_block_timestamp_seconds{producer=\"a")) << page;
  // The label is left open after its first letter, which avoids spelling out the escaped name and
  // still rules out daq-1.
  EXPECT_FALSE(contains(page, "mirvo_verify_errors_total{producer=\"a")) << page;
}

TEST(MetricsPage, QuotesBackslashesAndLineFeedsInANameAreEscaped) {
  const std::string page = metrics_text(two_producers());
  // Escaped twice, once for C++ and once for the page. The page itself reads a\"b\\c\nd, with the
  // line feed written as a backslash and an n, so the sample stays on one line. The 0 is a
  // producer whose up was never set.
  EXPECT_TRUE(contains(page, "mirvo_producer_up{producer=\"a\\\"b\\\\c\\nd\"} 0\n")) << page;
  // Dashes, underscores and dots pass through unchanged.
  EXPECT_EQ(escape_label_value("plain-name_1.2"), "plain-name_1.2");
}

TEST(MetricsPage, PromtoolAcceptsThePageOfHostileNames) {
  // MIRVO_PROMTOOL has to be defined by the build, if only as an empty string; without a path the
  // test is skipped, not failed.
  if (std::string(MIRVO_PROMTOOL).empty())
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps monitoring)";
  ServiceSnapshot snapshot = with_service_figures();
  snapshot.producers[1].host = "h";  // label values must be UTF-8; names are ours
  // The pipe is opened for writing, so it carries only promtool's input. What promtool prints goes
  // to the test's own output, and 2>&1 puts its complaints there too.
  const std::string command = std::string(MIRVO_PROMTOOL) + " check metrics 2>&1";
  FILE *pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  const std::string page = metrics_text(snapshot);
  std::fwrite(page.data(), 1, page.size(), pipe);
  // pclose flushes the rest of the page and closes the pipe, which is how promtool learns that the
  // input has ended, then waits for it. The result is a wait status, not an exit code, so
  // WIFEXITED has to hold before WEXITSTATUS means anything.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << page;
}

// A family of the page: its type, its help and one of its samples as written.
struct FamilyCase {
  // Also used as the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char *name;
  const char *type;
  // Only the beginning of the help text is needed, since the check does not ask for a line end
  // after it.
  const char *help;
  // Written without its line feed; the test adds it.
  const char *sample;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FamilyCase. A failure then shows the family's name instead of a dump of the struct.
void PrintTo(const FamilyCase &c, std::ostream *out) { *out << c.name; }

class ServiceFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ServiceFamily, HasItsTypeItsHelpAndItsSample) {
  const FamilyCase &c = GetParam();
  const std::string page = metrics_text(with_service_figures());
  EXPECT_TRUE(contains(page, std::string("# TYPE ") + c.name + " " + c.type + "\n"))
      << c.name << " is not a " << c.type << " in:\n"
      << page;
  // No line feed is added here, unlike for the type and the sample, so a case may quote just the
  // start of a long help text.
  EXPECT_TRUE(contains(page, std::string("# HELP ") + c.name + " " + c.help))
      << c.name << " has not the help \"" << c.help << "\" in:\n"
      << page;
  // The added line feed pins the end of the value: "process_open_fds 17" must not be satisfied by
  // 170.
  EXPECT_TRUE(contains(page, std::string(c.sample) + "\n")) << c.sample << " not in:\n" << page;
}

// Counts at the top of their range print whole, never as a rounded double.
INSTANTIATE_TEST_SUITE_P(
    Families, ServiceFamily,
    ::testing::Values(
        FamilyCase{"mirvod_build_info", "gauge", "Always 1",
                   "mirvod_build_info{version=\"1.2.3\"} 1"},
        FamilyCase{"process_cpu_seconds_total", "counter", "Total user and system CPU time",
                   "process_cpu_seconds_total 12.5"},
        FamilyCase{"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   "process_resident_memory_bytes 41943040"},
        FamilyCase{"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                   "process_virtual_memory_bytes 8589934592"},
        FamilyCase{"process_open_fds", "gauge", "Number of open file descriptors.",
                   "process_open_fds 17"},
        FamilyCase{"process_max_fds", "gauge", "Maximum number of open file descriptors.",
                   "process_max_fds 1024"},
        FamilyCase{"process_start_time_seconds", "gauge", "Start time of the process",
                   "process_start_time_seconds 1699999000.25"},
        FamilyCase{"mirvod_disk_free_bytes", "gauge", "Bytes the service may still write",
                   "mirvod_disk_free_bytes{path=\"/srv/\\\"quoted\\\"\"} 18446744073709551615"},
        FamilyCase{"mirvod_disk_size_bytes", "gauge", "Size of the data directory's file system",
                   "mirvod_disk_size_bytes{path=\"/var/lib/mirvod\"} 4000000"},
        FamilyCase{"mirvod_disk_seconds_to_full", "gauge", "Seconds until the file system is full",
                   "mirvod_disk_seconds_to_full{path=\"/var/lib/mirvod\"} 250.5"},
        FamilyCase{"mirvod_config_last_reload_successful", "gauge", "1 when the last reading",
                   "mirvod_config_last_reload_successful 0"},
        FamilyCase{"mirvod_config_last_reload_success_timestamp_seconds", "gauge",
                   "When the configuration was last read and taken",
                   "mirvod_config_last_reload_success_timestamp_seconds 1700000000.000"},
        FamilyCase{"mirvo_run_number", "gauge", "The producer's current or last run",
                   "mirvo_run_number{producer=\"daq-1\"} 12"},
        FamilyCase{"mirvo_run_start_time_seconds", "gauge", "When the producer's current or last",
                   "mirvo_run_start_time_seconds{producer=\"daq-1\"} 1700000000.125"},
        FamilyCase{"mirvo_received_bytes_total", "counter", "Payload bytes received and stored.",
                   "mirvo_received_bytes_total{producer=\"daq-1\"} 114604"},
        FamilyCase{"mirvo_bytes_received_total", "counter", "Deprecated name of",
                   "mirvo_bytes_received_total{producer=\"daq-1\"} 114604"},
        FamilyCase{"mirvo_lease_held", "gauge", "1 while this service holds the producer's lease",
                   "mirvo_lease_held{producer=\"daq-1\"} 1"},
        FamilyCase{"mirvod_takeovers_total", "counter", "Producers' leases this service took over",
                   "mirvod_takeovers_total 3"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(MetricsPage, FiguresNotKnownHaveNoSampleRatherThanAZero) {
  const std::string page = metrics_text(with_service_figures());
  // A disk that is not filling, a producer before its first run.
  EXPECT_FALSE(contains(page, "mirvod_disk_seconds_to_full{path=\"/srv/")) << page;
  // Only daq-1 was given a run start, so the odd producer must have no such sample.
  EXPECT_FALSE(contains(page, "mirvo_run_start_time_seconds{producer=\"a")) << page;
  // A service that reports none of its own figures (mirvo-receive) has no such family.
  const std::string bare = metrics_text(two_producers());
  // These are fragments, searched for in the whole page, so a HELP or TYPE line left behind
  // without samples fails as well. Help text of the remaining families must not contain them
  // either.
  for (const char *family :
       {"_build_info", "process_", "_disk_", "_config_last_reload", "_lease_", "_takeovers_"})
    EXPECT_FALSE(contains(bare, family)) << family << " in:\n" << bare;
}

// The input and the expected JSON are std::string, not const char *, so that a text may contain a
// zero byte; such cases pass their length explicitly, as in std::string("a\0b", 3).
struct JsonCase {
  const char *name;
  std::string text;
  std::string json;
};

void PrintTo(const JsonCase &c, std::ostream *out) { *out << c.name; }

class JsonString : public ::testing::TestWithParam<JsonCase> {};

// Compares the whole result, including the surrounding quotes that json_string adds itself.
TEST_P(JsonString, IsAlwaysAValidJsonString) {
  EXPECT_EQ(json_string(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonString,
    ::testing::Values(
        JsonCase{"Plain", "daq-1", "\"daq-1\""},
        JsonCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        JsonCase{"ControlBytes", std::string("a\nb\tc\x01\x7f", 7),
                 "\"a\\nb\\u0009c\\u0001\\u007f\""},
        JsonCase{"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        JsonCase{"Utf8Kept", "µs → ☃ \xF0\x9F\x98\x80", "\"µs → ☃ \xF0\x9F\x98\x80\""},
        JsonCase{"StrayContinuation", "a\x80z", "\"a\\ufffdz\""},
        JsonCase{"CutSequence", "a\xE2\x86", "\"a\\ufffd\\ufffd\""},
        JsonCase{"Overlong", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        JsonCase{"Surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        JsonCase{"BeyondUnicode", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(StatusDocument, HoldsEveryFieldOfAProducer) {
  // The first expectation is one unbroken string from the opening brace to the end of daq-1, so it
  // fixes the order of the fields too: a field added in between breaks it. Times are nanoseconds
  // printed as seconds with three decimals, 1'700'000'000'250'000'000 as 1700000000.250.
  const std::string json = status_json(two_producers());
  EXPECT_TRUE(contains(
      json, "{\"service\":\"mirvod\",\"time\":1700000000.500,\"producers\":[{\"name\":\"daq-1\","
            "\"host\":\"192.0.2.11\",\"state\":\"streaming\",\"up\":true,\"state_since\":0.000,"
            "\"run\":0,\"run_blocks\":0,\"blocks\":7,\"bytes\":114604,"
            "\"runs\":{\"end-of-data\":2,\"closed\":1},\"last_block\":1700000000.250,"
            "\"verify_errors\":{\"lost\":1,\"duplicated\":2,\"reordered\":3,\"corrupt\":4},"
            "\"storage_errors\":0,\"backpressure_seconds\":1.5,\"last_error\":\"\","
            "\"last_error_at\":null,\"run_started\":null}"))
      << json;
  EXPECT_TRUE(contains(json, "\"name\":\"a\\\"b\\\\c\\nd\",\"host\":\"h\\ufffd\\u0001\"")) << json;
  // Can only come from the odd producer, because daq-1 has both values. Unknown figures are null
  // here, where the metrics page leaves the sample out.
  EXPECT_TRUE(contains(json, "\"last_block\":null,\"verify_errors\":null,")) << json;
  EXPECT_TRUE(contains(json, "\"last_error\":\"cannot connect: \\\"refused\\\"\\n\\u0009again\","
                             "\"last_error_at\":1700000000.125"))
      << json;
}

TEST(StatusDocument, HoldsEachDiskAndItsTimeToFullOrNull) {
  // The expected text starts with the bracket that closes the producers and ends with the one that
  // closes the disks, so it also proves that the list follows directly and has exactly these two
  // entries.
  const std::string json = status_json(with_service_figures());
  EXPECT_TRUE(contains(json,
                       "],\"disk\":[{\"path\":\"/var/lib/mirvod\",\"free_bytes\":1000000,"
                       "\"total_bytes\":4000000,\"seconds_to_full\":250.5},"
                       "{\"path\":\"/srv/\\\"quoted\\\"\",\"free_bytes\":18446744073709551615,"
                       "\"total_bytes\":18446744073709551615,\"seconds_to_full\":null}]"))
      << json;
  // The closing brace shows that run_started is still a producer's last field when a lease is
  // present.
  EXPECT_TRUE(contains(json, "\"run_started\":1700000000.125}")) << json;
  // Without disks the key stays, with an empty list, so a reader of the document can rely on it.
  EXPECT_TRUE(contains(status_json(two_producers()), "],\"disk\":[]"));
}

// In a group, a standby's producer names the member that reads it.
TEST(StatusDocument, AStandbyProducerNamesItsHolderAndSince) {
  const std::string json = status_json(with_service_figures());
  EXPECT_TRUE(contains(json, "\"state\":\"standby\"")) << json;
  // The commas on both sides place the lease between other fields of the producer, and since is
  // the lease's own time.
  EXPECT_TRUE(contains(json, ",\"lease\":{\"held\":false,\"holder\":\"recv-2\","
                             "\"since\":1700000000.000},"))
      << json;
  EXPECT_TRUE(contains(json, ",\"lease\":{\"held\":true,\"holder\":\"recv-1\"")) << json;
  // Unlike the disk list, the lease key is missing altogether when none is set, not null.
  EXPECT_FALSE(contains(status_json(two_producers()), "\"lease\"")) << "a lease without a group";
}

}  // namespace
}  // namespace mirvo::web
