#pragma once

#include <pthread.h>

#include <atomic>

#include "service_listener.h"

namespace mirvo::transfer {

// One handler per streaming session. It is stopped through an eventfd that
// every one of its waits watches (accept, back-off, read and reply), so it
// is never cancelled while it holds a lock and never outlives the stop by
// more than a moment; the sender waits until it has finished before serving
// the next connection, so a stopped handler can never touch the next session.
struct ByeControl {
  int stop_fd = -1;  // made once; readable from the stop to the next start
  std::atomic<bool> stopping{false};

  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
  bool running = false;  // under lock
  // A connection accepted after the session's end was decided, left for
  // the sender thread; under lock.
  bool has_next = false;
  Connection next;
};

// Makes the bye handler's stop descriptor, once, when the service starts,
// so that no session needs a free descriptor to end. False (reported on
// stderr) when it cannot be made.
bool prepare_bye_handler();

// A connection the handler accepted after its session's end was decided:
// the next data connection, to be served before accepting another. False
// when there is none. Called by the sender thread once the handler stopped.
bool take_next_connection(Connection *into);

// The bye handler of the current streaming session: started as it begins,
// stopped (and waited for) as it ends.
void start_bye_handler();
void stop_bye_handler();

}  // namespace mirvo::transfer
