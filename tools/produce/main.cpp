// mirvo-produce: a demo host program of libmirvotransfer.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "block_stream.h"
#include "mirvotransfer.h"
#include "options.h"
#include "stop_signal.h"
#include "wire_protocol.h"

using namespace mirvo::produce;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string host_name() {
  char name[mirvo::wire::kAddressSize] = {};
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

struct Ending {
  const char *text;
  int status;
};

// A session that broke off is a failure of the run, also after the last
// block: blocks the library took may not have arrived.
Ending ending_of(StreamEnd end) {
  if (MIRVOtransferStatus() == 0) {
    switch (MIRVOtransferEndReason()) {
      case MIRVO_END_WRITE_FAILED: return {"the session ended: a write to the server failed", 1};
      case MIRVO_END_CONNECTION_LOST:
        return {"the session ended: the connection to the server was lost", 1};
      default: break;
    }
  }
  switch (end) {
    case StreamEnd::all_sent: return {"all sent", 0};
    case StreamEnd::server_ended: return {"the server ended the session", 0};
    case StreamEnd::interrupted: return {"interrupted", 0};
  }
  return {"", 0};
}

}  // namespace

int main(int argc, char **argv) {
  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.options) return parsed.status;
  const Options &options = *parsed.options;
  mirvo::tools::install_stop_handlers();
  // The library prints its banner and verbose lines on this thread: a
  // standard output that closes (a pager quit, a log reader gone) must fail
  // those writes, not end the run.
  std::signal(SIGPIPE, SIG_IGN);

  if (options.tcpwind) TcpWind = *options.tcpwind;
  MIRVOtransferSetVerbose(options.verbose ? 1 : 0);
  if (options.overlap) MIRVOtransferUseOverlap(1);
  const std::string address = options.address.empty() ? host_name() : options.address;
  if (MIRVOtransferInit(address.c_str()) != 0) {
    std::fprintf(stderr, "mirvo-produce: the transfer library failed to start\n");
    return 1;
  }
  std::fprintf(stderr, "mirvo-produce: address \"%s\"; waiting for a server session on port %d\n",
               address.c_str(), mirvo::wire::kDataPort);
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
  const Ending ending = ending_of(result.end);
  close_session();
  const double mib =
      static_cast<double>(result.accepted) * mirvo::wire::kPayloadSize / (1024.0 * 1024.0);
  std::fprintf(stderr,
               "mirvo-produce: %llu blocks accepted by the library in %.3f s, %.1f MiB/s; %s\n",
               static_cast<unsigned long long>(result.accepted), result.seconds,
               result.seconds > 0 ? mib / result.seconds : 0.0, ending.text);
  return ending.status;
}
