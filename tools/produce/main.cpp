// mirvo-produce: a demo host program of libmirvotransfer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "block_stream.h"
#include "mirvotransfer.h"
#include "options.h"
#include "stop_signal.h"

using namespace mirvo::produce;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string host_name() {
  char name[MIRVO_ADDRESS_SIZE] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

bool wait_for_session(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  while (MIRVOtransferStatus() == 0) {
    if (mirvo::tools::stop_requested() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Ends our session with the end-of-data message and gives the library a
// moment to send it before the process, and its threads, go.
void close_session() {
  if (MIRVOtransferStatus() == 0) return;
  MIRVOtransferClose();
  const auto deadline = Clock::now() + 5s;
  while (MIRVOtransferStatus() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

const char *end_text(StreamEnd end) {
  switch (end) {
    case StreamEnd::all_sent: return "all sent";
    case StreamEnd::server_ended: return "the server ended the session";
    case StreamEnd::interrupted: return "interrupted";
  }
  return "";
}

}  // namespace

int main(int argc, char **argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const Options &options = *parsed.options;
  mirvo::tools::install_stop_handlers();

  if (options.tcpwind) TcpWind = *options.tcpwind;
  MIRVOtransferSetVerbose(options.verbose ? 1 : 0);
  if (options.overlap) MIRVOtransferUseOverlap(1);
  const std::string address = options.address.empty() ? host_name() : options.address;
  if (MIRVOtransferInit(address.c_str()) != 0) {
    std::fprintf(stderr, "mirvo-produce: the transfer library failed to start\n");
    return 1;
  }
  std::fprintf(stderr, "mirvo-produce: address \"%s\"; waiting for a server session on port %d\n",
               address.c_str(), MIRVO_DATA_PORT);
  if (!wait_for_session(options.wait)) {
    std::fprintf(stderr, "mirvo-produce: %s\n",
                 mirvo::tools::stop_requested() ? "interrupted"
                                                : "no server started a session; giving up");
    return 1;
  }
  if (options.blocks == 0)
    std::fprintf(stderr,
                 "mirvo-produce: session started, sending blocks until the server ends it\n");
  else
    std::fprintf(stderr, "mirvo-produce: session started, sending %llu blocks\n",
                 static_cast<unsigned long long>(options.blocks));

  const StreamResult result = stream_blocks(options);
  close_session();
  const double mib = static_cast<double>(result.accepted) * MIRVO_PAYLOAD_SIZE / (1024.0 * 1024.0);
  std::fprintf(stderr,
               "mirvo-produce: %llu blocks accepted by the library in %.3f s, %.1f MiB/s; %s\n",
               static_cast<unsigned long long>(result.accepted), result.seconds,
               result.seconds > 0 ? mib / result.seconds : 0.0, end_text(result.end));
  return 0;
}
