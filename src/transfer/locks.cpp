#include "locks.h"

#include "error_text.h"

namespace mirvo::transfer {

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
