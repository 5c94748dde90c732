#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "bye_handler.h"
#include "hand_off.h"
#include "session.h"
#include "wire_protocol.h"

namespace mirvo::transfer {

using wire::kAddressMessageSize;
using wire::kAddressPort;
using wire::kAddressSize;
using wire::kCmdExit;
using wire::kCmdInit;
using wire::kCmdNoop;
using wire::kCmdRead;
using wire::kControlSize;
using wire::kDataPort;
using wire::kMessageSize;
using wire::kReplyFail;
using wire::kReplyNoread;
using wire::kReplyOk;

constexpr long kCommandTimeout = 125;  // 25 s, in fifths of a second
constexpr long kReplyTimeout = 25;     // 5 s

// The one process-wide record shared by the control functions and the
// worker threads. Fields touched by several threads without a lock are
// atomics; the hand-off guards its own.
struct ServiceState {
  std::atomic<int> verbose{1};
  std::atomic<int> pthreads_started{0};
  std::atomic<int> ConnectionActive{0};
  std::atomic<int> OverlapMode{0};
  std::atomic<int> NiceValue{0};
  char MsgBuf[256]{};
  char CloseBuf[kControlSize]{};

  HandOff hand_off;
  Session session;
  ListenSettings listen;
  ByeControl bye;

  std::atomic<int> ServerSocket{-1};
  std::atomic<int> AddrSocket{-1};

  pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;    // start attempts
  pthread_mutex_t msgbuf_lock = PTHREAD_MUTEX_INITIALIZER;   // MsgBuf writers
  pthread_mutex_t address_lock = PTHREAD_MUTEX_INITIALIZER;  // IPAddress
  bool sender_started = false;                               // under start_lock
};

extern ServiceState state;

// Writes a reply status into bytes 0-3 of a message, little-endian.
inline void put_status(char *message, int status) {
  const auto word = static_cast<std::uint32_t>(status);
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((word >> (8 * i)) & 0xff);
}

bool verbose();
// Prints `text` and a newline on stdout when verbose is on.
void verbose_line(const char *text);
// Error report after a failed thread start (stderr and the host's service).
void report_thread_start_failure(int error, const char *what);
// A line that explains why the process is about to end: on stdout, and on
// stderr and at the host's message service (level 5), where hosts look.
void report_fatal(const char *text);

}  // namespace mirvo::transfer
