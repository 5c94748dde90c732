#include "service_state.h"

#include <cstdio>
#include <cstring>

#include "mirvotransfer.h"

extern "C" {
MIRVO_EXPORT char IPAddress[MIRVO_ADDRESS_SIZE] = {};
MIRVO_EXPORT int64_t nbsig = 0;
}

namespace mirvo::transfer {

ServiceState state;

bool verbose() { return state.verbose.load(std::memory_order_relaxed) != 0; }

void verbose_line(const char *text) {
  if (verbose()) std::puts(text);
}

void report_errno_text(const char *prefix, int error) {
  char text[128];
  std::fprintf(stderr, "%s%s\n", prefix, strerror_r(error, text, sizeof text));
}

void lock(pthread_mutex_t *mutex, const char *prefix) {
  if (const int error = pthread_mutex_lock(mutex)) report_errno_text(prefix, error);
}

void unlock(pthread_mutex_t *mutex, const char *prefix) {
  if (const int error = pthread_mutex_unlock(mutex)) report_errno_text(prefix, error);
}

void wait(pthread_cond_t *condition, pthread_mutex_t *mutex, const char *prefix) {
  if (const int error = pthread_cond_wait(condition, mutex)) report_errno_text(prefix, error);
}

void signal(pthread_cond_t *condition, const char *prefix) {
  if (const int error = pthread_cond_signal(condition)) report_errno_text(prefix, error);
}

void broadcast(pthread_cond_t *condition, const char *prefix) {
  if (const int error = pthread_cond_broadcast(condition)) report_errno_text(prefix, error);
}

}  // namespace mirvo::transfer
