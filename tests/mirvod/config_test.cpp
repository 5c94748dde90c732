// mirvod --check-config against configurations with one mistake each.
#include <gtest/gtest.h>
#include <unistd.h>

#include "service_process.h"

namespace mirvo::test {
namespace {

struct BadConfig {
  const char *name;
  const char *text;
  const char *line;  // expected on standard error after "mirvod: <file>:"
};

const char *const kProducer = "[[producer]]\nname = \"daq-1\"\nhost = \"192.0.2.11\"\n";

class MirvodConfigMistake : public ::testing::TestWithParam<BadConfig> {};

TEST_P(MirvodConfigMistake, IsRefusedWithItsFileLineAndKey) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, GetParam().text);
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("mirvod: " + path.string() + ":" + GetParam().line + "\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(count_of(run.err, "\n"), 1) << run.err;
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, MirvodConfigMistake,
    ::testing::Values(
        BadConfig{"UnknownKey", "colour = 3\n", "1: colour: unknown key"},
        BadConfig{"UnknownProducerKey",
                  "[[producer]]\nname = \"daq-1\"\nhost = \"h\"\nhots = \"x\"\n",
                  "4: producer[1].hots: unknown key"},
        BadConfig{"SyncWord", "sync = \"sometimes\"\n",
                  "1: sync: needs one of \"block\", \"interval\", \"none\", not \"sometimes\""},
        BadConfig{"FormatWord", "\nformat = \"netcdf\"\n",
                  "2: format: needs one of \"raw\", \"hdf5\", not \"netcdf\""},
        BadConfig{"RotateUnit", "rotate_bytes = \"4 parsecs\"\n",
                  "1: rotate_bytes: needs a size of at least one block (16372 bytes), such as "
                  "\"4GiB\""},
        BadConfig{"RotateBelowABlock", "rotate_bytes = 100\n",
                  "1: rotate_bytes: needs a size of at least one block (16372 bytes), such as "
                  "\"4GiB\""},
        BadConfig{"RotateWithHdf5", "rotate_bytes = \"1GiB\"\nformat = \"hdf5\"\n",
                  "1: rotate_bytes: applies to raw runs only: with format = \"hdf5\" a run is "
                  "one file, run-N.h5 (remove the key, or use format = \"raw\")"},
        BadConfig{"RelativeDataDir", "data_dir = \"runs\"\n",
                  "1: data_dir: needs an absolute path, not \"runs\""},
        BadConfig{"NameClimbsOut", "[[producer]]\nname = \"../etc\"\nhost = \"h\"\n",
                  "2: producer[1].name: needs 1 to 64 letters, digits, '_', '.' and '-' (not \".\" "
                  "or \"..\"), not \"../etc\""},
        BadConfig{"HostWithShellText", "[[producer]]\nname = \"a\"\nhost = \"h; reboot\"\n",
                  "3: producer[1].host: needs a host name or an IPv4 address, not \"h; reboot\""},
        BadConfig{"MissingHost", "\n[[producer]]\nname = \"a\"\n", "2: producer[1].host: missing"},
        BadConfig{"DuplicateName",
                  "[[producer]]\nname = \"a\"\nhost = \"h\"\n[[producer]]\nname = \"a\"\nhost = "
                  "\"g\"\n",
                  "5: producer[2].name: \"a\" is already the name of another producer"},
        BadConfig{"TimeoutZero", "[[producer]]\nname = \"a\"\nhost = \"h\"\ntimeout = 0\n",
                  "4: producer[1].timeout: needs a number of seconds above 0, at most 86400"},
        BadConfig{"TimeoutAsText", "[[producer]]\nname = \"a\"\nhost = \"h\"\ntimeout = \"30\"\n",
                  "4: producer[1].timeout: needs a number of seconds above 0, at most 86400"},
        BadConfig{"VerifyWord", "[[producer]]\nname = \"a\"\nhost = \"h\"\nverify = \"crc\"\n",
                  "4: producer[1].verify: needs one of \"none\", \"stamps\", not \"crc\""},
        BadConfig{"HttpHostName", "http = \"localhost:9464\"\n",
                  "1: http: \"localhost:9464\": needs an IPv4 address, or an IPv6 address in "
                  "brackets, before the port (\"\" for no HTTP endpoint)"},
        BadConfig{"HttpPortOutOfRange", "http = \"127.0.0.1:65536\"\n",
                  "1: http: \"127.0.0.1:65536\": needs a port from 1 to 65535 after the "
                  "address (\"\" for no HTTP endpoint)"},
        BadConfig{"HttpWithoutPort", "http = \"[::1]\"\n",
                  "1: http: \"[::1]\": needs an IPv4 address, or an IPv6 address in brackets, "
                  "before the port (\"\" for no HTTP endpoint)"},
        BadConfig{"HttpAsNumber", "http = 9464\n",
                  "1: http: needs \"ADDRESS:PORT\" such as \"127.0.0.1:9464\", or \"\" for no "
                  "HTTP endpoint, not an integer"},
        BadConfig{"ProducerNotAnArray", "[producer]\nname = \"a\"\n",
                  "1: producer: needs [[producer]] tables, not a table"},
        BadConfig{"Syntax", "data_dir = \"/var/lib/mirvod\n",
                  "1: Error while parsing string: "
                  "unescaped control characters other than TAB (U+0009) are explicitly "
                  "prohibited"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// The operator's [metadata] and [producer.metadata]: strings and numbers
// only, NeXus names that are not the service's own fields, bounded.
std::string metadata_keys(const char *prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(prefix) + std::to_string(i) + " = 1\n";
  return text;
}
const std::string kLongNote = "[metadata]\nnote = \"" + std::string(4097, 'x') + "\"\n";
const std::string kTooManyKeys = "[metadata]\n" + metadata_keys("k", 65);
const std::string kTooManyWithTheServices = "[metadata]\n" + metadata_keys("s", 40) + kProducer +
                                            "[producer.metadata]\n" + metadata_keys("p", 30);

INSTANTIATE_TEST_SUITE_P(
    MetadataMistakes, MirvodConfigMistake,
    ::testing::Values(
        BadConfig{"Boolean", "[metadata]\nready = true\n",
                  "2: metadata.ready: needs a string or a number, not a boolean"},
        BadConfig{"Date", "[metadata]\nwhen = 2027-01-04\n",
                  "2: metadata.when: needs a string or a number, not a date or time"},
        BadConfig{"NestedTable", "[metadata]\nbeam.energy = 3\n",
                  "2: metadata.beam: needs a string or a number, not a table"},
        BadConfig{"ProducersArray",
                  "[[producer]]\nname = \"a\"\nhost = \"h\"\n[producer.metadata]\nsamples = "
                  "[\"x\"]\n",
                  "5: producer[1].metadata.samples: needs a string or a number, not an array"},
        BadConfig{"NotATable", "metadata = \"p-1\"\n",
                  "1: metadata: needs a table of strings and numbers, not a string"},
        BadConfig{"KeyTheServiceWrites",
                  "[[producer]]\nname = \"a\"\nhost = \"h\"\nmetadata = { end_reason = \"x\" }\n",
                  "4: producer[1].metadata.end_reason: is a field mirvod writes itself in a run's "
                  "/entry; choose another name"},
        BadConfig{"KeyNotANeXusName", "[metadata]\n\"sample name\" = \"x\"\n",
                  "2: metadata.sample name: needs a name of 1 to 63 letters, digits and '_' that "
                  "begins with a letter"},
        BadConfig{"TitleAsNumber", "[metadata]\ntitle = 7\n",
                  "2: metadata.title: needs a text (NeXus keeps it as one), such as \"7\""},
        BadConfig{"NotFinite", "[metadata]\ngain = nan\n",
                  "2: metadata.gain: needs a finite number"},
        BadConfig{"ControlCharacter", "[metadata]\nnote = \"a\\u0007b\"\n",
                  "2: metadata.note: needs a text without control characters (tab and newline "
                  "aside)"},
        BadConfig{"TextTooLong", kLongNote.c_str(),
                  "2: metadata.note: needs a text of at most 4096 bytes, not 4097"},
        BadConfig{"TooManyKeys", kTooManyKeys.c_str(),
                  "1: metadata: needs at most 64 keys, not 65"},
        BadConfig{"TooManyWithTheServicesKeys", kTooManyWithTheServices.c_str(),
                  "45: producer[1].metadata: with the service's [metadata], needs at most 64 "
                  "keys, not 70"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

#ifdef MIRVOD_HAS_NATS
// The [nats] table: each mistake, on its own line, as for the storage keys.
INSTANTIATE_TEST_SUITE_P(
    NatsMistakes, MirvodConfigMistake,
    ::testing::Values(
        BadConfig{"NoServers", "[nats]\nstream = \"MIRVO\"\n", "1: nats.servers: missing"},
        BadConfig{"EmptyServers", "[nats]\nservers = []\n",
                  "2: nats.servers: needs an array of server URLs such as "
                  "[\"nats://192.0.2.21:4222\"], not an empty array"},
        BadConfig{"ServerNotAUrl", "[nats]\nservers = [\"nats://a:4222\", \"192.0.2.22\"]\n",
                  "2: nats.servers[2]: needs \"nats://HOST:PORT\" such as "
                  "\"nats://192.0.2.21:4222\", not \"192.0.2.22\""},
        BadConfig{"ServerPortOutOfRange", "[nats]\nservers = [\"nats://a:70000\"]\n",
                  "2: nats.servers[1]: needs \"nats://HOST:PORT\" such as "
                  "\"nats://192.0.2.21:4222\", not \"nats://a:70000\""},
        BadConfig{"ServerWithPassword", "[nats]\nservers = [\"nats://u:secret@a:4222\"]\n",
                  "2: nats.servers[1]: holds credentials; a URL with a user or password is not "
                  "accepted"},
        BadConfig{"StreamWithWildcard", "[nats]\nservers = [\"nats://a:4222\"]\nstream = \"A.>\"\n",
                  "3: nats.stream: needs 1 to 64 letters, digits, '_' and '-', not \"A.>\""},
        BadConfig{"ReplicasSix", "[nats]\nservers = [\"nats://a:4222\"]\nreplicas = 6\n",
                  "3: nats.replicas: needs a whole number from 1 to 5, not 6"},
        BadConfig{"MaxBytesUnit", "[nats]\nservers = [\"nats://a:4222\"]\nmax_bytes = \"1 ton\"\n",
                  "3: nats.max_bytes: needs a size of at least one block (16372 bytes) such as "
                  "\"1TiB\", or \"0\" for no limit"},
        BadConfig{"MaxPendingZero", "[nats]\nservers = [\"nats://a:4222\"]\nmax_pending = 0\n",
                  "3: nats.max_pending: needs a whole number from 1 to 65536, not 0"},
        BadConfig{"LocalAsText", "[nats]\nservers = [\"nats://a:4222\"]\nlocal = \"yes\"\n",
                  "3: nats.local: needs true (runs on disk too) or false (only the catalog), "
                  "not a string"},
        BadConfig{"DiscardWord", "[nats]\nservers = [\"nats://a:4222\"]\ndiscard = \"oldest\"\n",
                  "3: nats.discard: needs one of \"new\", \"old\", not \"oldest\""},
        BadConfig{"DiscardOldWithoutRunFiles",
                  "[nats]\nservers = [\"nats://a:4222\"]\nlocal = false\ndiscard = \"old\"\n",
                  "4: nats.discard: \"old\" needs local = true: without run files the stream is "
                  "the only copy, so a full stream has to refuse new messages (\"new\")"},
        BadConfig{"UnknownNatsKey", "[nats]\nservers = [\"nats://a:4222\"]\nsubject = \"x\"\n",
                  "3: nats.subject: unknown key"},
        BadConfig{"NatsNotATable", "nats = \"nats://a:4222\"\n",
                  "1: nats: needs a [nats] table, not a string"},
        // The group's name is part of its bucket's; a member's is read back up
        // to a space.
        BadConfig{"GroupWithADot", "[nats]\nservers = [\"nats://a:4222\"]\ngroup = \"hall.a\"\n",
                  "3: nats.group: needs 1 to 64 letters, digits, '_' and '-', not \"hall.a\""},
        BadConfig{"MemberWithASpace",
                  "[nats]\nservers = [\"nats://a:4222\"]\ngroup = \"g\"\nmember = \"m 4\"\n",
                  "4: nats.member: needs 1 to 64 printable characters without spaces, not \"m 4\""},
        BadConfig{"LeaseTimeoutZero", "[nats]\nservers = [\"nats://a:4222\"]\nlease_timeout = 0\n",
                  "3: nats.lease_timeout: needs a number of seconds from 0.1 to 3600"},
        BadConfig{"LeaseRenewAsText",
                  "[nats]\nservers = [\"nats://a:4222\"]\nlease_renew = \"1s\"\n",
                  "3: nats.lease_renew: needs a number of seconds from 0.1 to 3600"},
        // One lost renewal must not cost the holder its lease.
        BadConfig{"LeaseRenewAboveHalfTheTimeout",
                  "[nats]\nservers = [\"nats://a:4222\"]\nlease_timeout = 3\nlease_renew = 2\n",
                  "4: nats.lease_renew: needs at most half of lease_timeout (3 s), not 2 s"},
        BadConfig{"LeaseRenewAboveTheDefaultTimeout",
                  "[nats]\nservers = [\"nats://a:4222\"]\nlease_renew = 1.6\n",
                  "3: nats.lease_renew: needs at most half of lease_timeout (3 s), not 1.6 s"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(MirvodConfigCheck, TheNatsTableIsDescribed) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  // A data directory this user may create, whoever runs the test.
  write_file(path, "data_dir = \"" + (dir.path() / "runs").string() +
                       "\"\n[nats]\nservers = "
                       "[\"nats://192.0.2.21:4222\", \"nats://192.0.2.22:4222\"]\n"
                       "replicas = 3\nmax_bytes = \"1TiB\"\nmax_pending = 64\n"
                       "local = false\n" +
                       kProducer);
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("nats          stream MIRVO (subjects mirvo.>), 3 replicas, max_bytes "
                         "1099511627776 bytes (1 TiB), max_pending 64 per producer\n"
                         "  servers     nats://192.0.2.21:4222, nats://192.0.2.22:4222\n"
                         "  local       false: runs in the stream, only the catalog on disk\n"
                         "  discard     new: a full stream refuses new messages; the producers "
                         "are held\n"),
            std::string::npos)
      << run.out;
}

TEST(MirvodConfigCheck, TheGroupIsDescribedWithTheHostNameAsItsMember) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, "data_dir = \"" + (dir.path() / "runs").string() +
                       "\"\n[nats]\nservers = [\"nats://192.0.2.21:4222\"]\n"
                       "group = \"hall-a\"\nlease_timeout = 6\nlease_renew = 1.5\n" +
                       kProducer);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  group       hall-a, member " + std::string(host) +
                         ": one member at a time reads each producer, a lease_timeout 6 s, "
                         "renewed every 1.5 s\n"),
            std::string::npos)
      << run.out;
}
#else
TEST(MirvodConfigCheck, ANatsTableInABuildWithoutLibnatsIsAClearError) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, "[nats]\nservers = [\"nats://192.0.2.21:4222\"]\n");
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "mirvod: " + path.string() +
                         ":1: nats: this mirvod was built without libnats: no JetStream sink "
                         "(rebuild after scripts/install-deps nats)\n");
}
#endif

// Two producers whose hosts are the same peer: the fixed ports make them one
// producer, and their supervisors would end each other's sessions.
struct TwoHosts {
  const char *name;
  const char *first, *second;
  bool refused;
};

class MirvodConfigTwoProducers : public ::testing::TestWithParam<TwoHosts> {};

TEST_P(MirvodConfigTwoProducers, OnOneHostAreRefusedOnTwoHostsAccepted) {
  const TwoHosts &hosts = GetParam();
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, "data_dir = \"" + (dir.path() / "runs").string() +
                       "\"\n[[producer]]\nname = \"daq-1\"\nhost = \"" + hosts.first +
                       "\"\n[[producer]]\nname = \"daq-2\"\nhost = \"" + hosts.second + "\"\n");
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  if (hosts.refused) {
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err, "mirvod: " + path.string() + ":7: producer[2].host: \"" + hosts.second +
                           "\" is the host of producer \"daq-1\" (line 4) too; one host is one "
                           "producer (ports 3000 and 3001 are fixed)\n");
    EXPECT_EQ(run.out, "");
  } else {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("2 producers:\n  daq-1: host ") + hosts.first),
              std::string::npos)
        << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MirvodConfigTwoProducers,
    ::testing::Values(TwoHosts{"SameAddress", "192.0.2.11", "192.0.2.11", true},
                      TwoHosts{"SameName", "daq-1.example.org", "daq-1.example.org", true},
                      TwoHosts{"NameInOtherCase", "daq-1.example.org", "DAQ-1.Example.ORG", true},
                      // As the resolver reads numbers: 011 is octal 9.
                      TwoHosts{"AddressWithOctalPart", "192.0.2.9", "192.0.2.011", true},
                      TwoHosts{"AddressAsOneNumber", "192.0.2.11", "3221225995", true},
                      TwoHosts{"DistinctAddresses", "192.0.2.1", "192.0.2.11", false},
                      TwoHosts{"DistinctNames", "daq-1.example.org", "daq-10.example.org", false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(MirvodConfigCheck, EveryMistakeOfAFileHasItsOwnLine) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, std::string("sync = \"later\"\n") + kProducer + "verify = 1\nport = 3001\n");
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 2);
  const std::string file = "mirvod: " + path.string() + ":";
  EXPECT_EQ(run.err,
            file + "1: sync: needs one of \"block\", \"interval\", \"none\", not \"later\"\n" +
                file +
                "5: producer[1].verify: needs one of \"none\", \"stamps\", not an integer\n" +
                file + "6: producer[1].port: unknown key\n");
}

TEST(MirvodConfigCheck, AGoodConfigurationIsDescribedAndExitsZero) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, "data_dir = \"" + (dir.path() / "runs").string() +
                       "\"\nrotate_bytes = \"512MiB\"\nsync = \"block\"\n" + kProducer +
                       "verify = \"stamps\"\ntimeout = 2.5\n");
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, path.string() + ": valid\n" + "data_dir      " +
                         (dir.path() / "runs").string() +
                         "\n"
                         "format        raw\n"
                         "rotate_bytes  536870912 bytes (512 MiB)\n"
                         "sync          block\n"
                         "http          http://127.0.0.1:9464/ (status page, "
                         "/metrics, /status.json)\n"
                         "1 producer:\n"
                         "  daq-1: host 192.0.2.11, verify stamps, timeout 2.5 s\n");
}

TEST(MirvodConfigCheck, MetadataIsDescribedWithTheProducersKeysOverTheServices) {
  TempDir dir;
  const auto path = dir.path() / "mirvod.toml";
  write_file(path, "data_dir = \"" + (dir.path() / "runs").string() +
                       "\"\n[metadata]\nexperiment_identifier = \"p-1\"\noperator = \"Ada\"\n" +
                       kProducer +
                       "[producer.metadata]\nexperiment_identifier = \"p-2\"\ntemperature_k = 4.2\n"
                       "[[producer]]\nname = \"daq-2\"\nhost = \"192.0.2.12\"\n");
  const CommandRun run = run_mirvod({"--check-config", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 producers:\n"
                         "  daq-1: host 192.0.2.11, verify none, timeout 30 s\n"
                         "    metadata: experiment_identifier = \"p-2\", operator = \"Ada\", "
                         "temperature_k = 4.2\n"
                         "  daq-2: host 192.0.2.12, verify none, timeout 30 s\n"
                         "    metadata: experiment_identifier = \"p-1\", operator = \"Ada\"\n"),
            std::string::npos)
      << run.out;
}

TEST(MirvodConfigCheck, AMissingFileIsNamedWithTheSystemsReason) {
  const CommandRun run = run_mirvod({"--check-config", "/nonexistent/mirvod.toml"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "mirvod: /nonexistent/mirvod.toml: cannot read the configuration: No such file or "
            "directory: copy /usr/share/doc/mirvotransfer/examples/mirvod.toml there and set its "
            "producers, or give --config FILE\n");
}

}  // namespace
}  // namespace mirvo::test
