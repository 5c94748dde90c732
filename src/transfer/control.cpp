// Service start, settings, queries and the session stop of the producer.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bye_handler.h"
#include "error_text.h"
#include "host_routines.h"
#include "mirvotransfer.h"
#include "service_listener.h"
#include "service_state.h"
#include "streaming.h"
#include "threads.h"
#include "trace.h"

namespace mirvo::transfer {
namespace {

// One byte of IPAddress is kept for the terminating NUL, so a text of exactly this length still
// fits.
constexpr std::size_t kAddressCapacity = sizeof IPAddress - 1;

// Holds the MsgBuf lock while one message is composed and passed on.
class MessageBuffer {
 public:
  MessageBuffer() { pthread_mutex_lock(&state.msgbuf_lock); }
  ~MessageBuffer() { pthread_mutex_unlock(&state.msgbuf_lock); }
  MessageBuffer(const MessageBuffer &) = delete;
  MessageBuffer &operator=(const MessageBuffer &) = delete;

  // A message longer than MsgBuf is cut, not overrun. The returned pointer is the shared buffer
  // itself: it holds until the next format call and must not be used after this object is gone,
  // when another thread may compose its own message.
  template <typename... Args>
  const char *format(const char *pattern, Args... args) {
    std::snprintf(state.MsgBuf, sizeof state.MsgBuf, pattern, args...);
    return state.MsgBuf;
  }
};

void print_banner() {
  MessageBuffer buffer;
  const char *text = buffer.format("TCP MIRVO transfer library build %s %s", __DATE__, __TIME__);
  std::printf("%s\n", text);
  tell_host(kBannerLevel, text);
}

// A typo in MIRVO_ALLOW shuts every server out: the host's log must say so.
void report_refusing_everyone(const char *problem) {
  // start_threads calls this with start_lock held, so start_lock comes before msgbuf_lock; code
  // holding a MessageBuffer must not call start_threads.
  MessageBuffer buffer;
  const char *text =
      buffer.format("MIRVO_ALLOW: cannot parse %s; every connection is refused", problem);
  std::printf("%s\n", text);
  tell_host(kErrorLevel, text);
}

// Nobody joins these threads, so they start detached and their resources are released when they
// return, as Thread_Send does after CMD_EXIT. A failed attribute call is reported but does not
// stop the start.
void detached_attributes(pthread_attr_t *attributes) {
  if (const int error = pthread_attr_init(attributes))
    report_errno_text("thread attribute: ", error);
  if (const int error = pthread_attr_setdetachstate(attributes, PTHREAD_CREATE_DETACHED))
    report_errno_text("thread attribute: ", error);
}

// Steps that must run for one caller at a time: at most one sender thread
// and one address thread are ever started.
int start_threads() {
  pthread_mutex_lock(&state.start_lock);
  struct Unlock {
    ~Unlock() { pthread_mutex_unlock(&state.start_lock); }
  } unlock_on_return;

  // A caller that waited on start_lock behind a successful start leaves here with 0.
  if (state.pthreads_started.load()) return 0;

  // Kept apart from pthreads_started for retries: if the sender starts but the address thread
  // fails, the next call skips this block and creates only the address thread, not a second sender
  // on the same port.
  if (!state.sender_started) {
    if (const char *problem = read_listen_settings()) report_refusing_everyone(problem);
    socket::trace_enabled();  // MIRVO_TRACE is read as the service starts
    if (!prepare_bye_handler()) return -1;
    // Runs before the thread exists, so the wake-up descriptors are in place before the first
    // session; a repeated call keeps those already made.
    state.hand_off.prepare();
    pthread_attr_t sender_attributes;
    detached_attributes(&sender_attributes);
    pthread_t sender;
    const int error = pthread_create(&sender, &sender_attributes, Thread_Send, nullptr);
    pthread_attr_destroy(&sender_attributes);
    if (error != 0) {
      report_thread_start_failure(error, "Client: Error creating Thread_Send: ");
      return -1;
    }
    state.sender_started = true;
  }

  pthread_attr_t address_attributes;
  detached_attributes(&address_attributes);
  pthread_t address_thread;
  const int error = pthread_create(&address_thread, &address_attributes, AddrHandler, nullptr);
  pthread_attr_destroy(&address_attributes);
  if (error != 0) {
    report_thread_start_failure(error, "Client: Error creating AddrHandler: ");
    return -1;
  }

  // Set only once both threads exist, and before the sleep: from here MIRVOtransferClose acts,
  // while other starters wait out the two seconds on start_lock.
  state.pthreads_started = 1;
  ::sleep(2);
  return 0;
}

}  // namespace

void report_fatal(const char *text) {
  MessageBuffer buffer;
  // The text goes through "%s" so that a percent sign in it is not read as a conversion.
  const char *message = buffer.format("%s", text);
  std::printf("%s\n", message);
  std::fprintf(stderr, "%s\n", message);
  tell_host(kErrorLevel, message);
}

void report_thread_start_failure(int error, const char *what) {
  MessageBuffer buffer;
  // pthread_create returns its error instead of setting errno, so the code is passed in
  // explicitly.
  report_errno_text("", error);
  std::fprintf(stderr, "%s\n", buffer.format("Error %d", error));
  // The host must be told before the next format call, which overwrites MsgBuf.
  tell_host(kErrorLevel, state.MsgBuf);
  std::fprintf(stderr, "%s\n", buffer.format("%s", what));
  tell_host(kErrorLevel, state.MsgBuf);
}

}  // namespace mirvo::transfer

using namespace mirvo::transfer;

extern "C" {

MIRVO_EXPORT int MIRVOtransferInit(const char *address) {
  if (address == nullptr) {
    std::fprintf(stderr, "MIRVOtransferInit: null address text\n");
    return -1;
  }
  const std::size_t length = std::strlen(address);
  if (length > kAddressCapacity) {
    std::fprintf(stderr, "MIRVOtransferInit: address text too long (%d characters, at most 79)\n",
                 static_cast<int>(length));
    return -1;
  }
  // copy_address takes the same lock, so the address thread sends either the old text or the new
  // one, never a mixture.
  pthread_mutex_lock(&state.address_lock);
  std::memcpy(IPAddress, address, length + 1);
  pthread_mutex_unlock(&state.address_lock);
  return MIRVOtransferTxRestart();
}

// On a first start the close returns at once and start_threads does the work; on later calls the
// close is posted and start_threads finds the service running.
MIRVO_EXPORT int MIRVOtransferTxRestart(void) {
  MIRVOtransferClose();
  print_banner();
  return start_threads();
}

MIRVO_EXPORT void MIRVOtransferClose(void) {
  if (!state.pthreads_started.load()) return;
  post_close(state.session);
}

// 1 while a block is posted or being sent, 0 once it is done or discarded.
MIRVO_EXPORT int MIRVOtransferState(void) { return state.hand_off.pending() ? 1 : 0; }
MIRVO_EXPORT int MIRVOtransferStatus(void) { return state.ConnectionActive.load(); }

MIRVO_EXPORT int MIRVOtransferEndReason(void) {
  return static_cast<int>(state.session.ended_by.load());
}

MIRVO_EXPORT int MIRVOtransferSetVerbose(unsigned short flag) {
  state.verbose = flag;
  return 0;
}

// Only stores the value: Thread_Send applies it before it next waits for a connection, so a
// running session keeps its niceness. Values add up: 5 and later 7, each applied, raise it by 12,
// while a repeated 5 changes nothing.
MIRVO_EXPORT int MIRVOtransferNice(int value) {
  state.NiceValue = value;
  std::printf("Setting Nice %d\n", value);
  return 0;
}

MIRVO_EXPORT int MIRVOtransferUseOverlap(int mode) {
  state.OverlapMode = mode;
  std::printf("Setting Overlap Mode %d\n", mode);
  return 0;
}

MIRVO_EXPORT int MIRVOtransferBlockSize(void) { return 0; }
MIRVO_EXPORT int MIRVOtransferMode(void) { return 0; }
MIRVO_EXPORT int MIRVOtransferPort(void) { return 0; }
MIRVO_EXPORT int MIRVOtransferSetUser(void) { return 0; }
MIRVO_EXPORT int MIRVOtransferTxReset(void) { return 0; }

}  // extern "C"
