// mirvo-consume refuses what it cannot do before it reaches for a server:
// one line naming the mistake, exit status 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_process.h"

namespace mirvo::test {
namespace {

// One refused command line: args follows the program name, and says is a fragment that the error
// output must contain.
struct Mistake {
  const char *name;
  std::vector<std::string> args;
  const char *says;
};

// gtest finds this overload through the namespace of Mistake and prints the case's name instead of
// the struct's bytes.
void PrintTo(const Mistake &mistake, std::ostream *out) { *out << mistake.name; }

class ConsumeUsage : public ::testing::TestWithParam<Mistake> {};

TEST_P(ConsumeUsage, RefusedWithItsOwnLine) {
  std::vector<std::string> args{MIRVO_CONSUME};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  // Captured by value, so the strings that argv points into belong to the lambda and live until
  // execv.
  HostProcess consumer([args] {
    std::vector<char *> argv;
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails; 127 cannot be mistaken for the expected 2.
    return 127;
  });
  EXPECT_EQ(consumer.wait_exit(10s), 2) << consumer.err();
  EXPECT_NE(consumer.err().find(GetParam().says), std::string::npos) << consumer.err();
}

// The empty first argument leaves the suite without a prefix. The lambda names each test after its
// Mistake, so names must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    , ConsumeUsage,
    ::testing::Values(
        Mistake{"NoDurable", {"--verify"}, "--durable NAME is needed"},
        Mistake{"DurableWithADot", {"--durable", "a.b"}, "--durable needs a name"},
        Mistake{"ProducerThatIsAPath", {"--durable", "d", "--producer", ".."}, "--producer needs"},
        Mistake{"OutWithoutRun", {"--durable", "d", "--out", "x-%p.dat"}, "needs %r"},
        Mistake{"OutWithoutProducer", {"--durable", "d", "--out", "x-%r.dat"}, "needs %p"},
        Mistake{"ZeroIdle", {"--durable", "d", "--idle", "0"}, "--idle needs"},
        Mistake{"NoServers", {"--durable", "d", "--servers", ","}, "--servers needs"}),
    [](const auto &param) { return std::string(param.param.name); });

}  // namespace
}  // namespace mirvo::test
