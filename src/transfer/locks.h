#pragma once

#include <pthread.h>

namespace mirvo::transfer {

// Lock and condition calls whose failures are reported with a prefix and
// otherwise ignored: the step goes on.
void lock(pthread_mutex_t *mutex, const char *prefix);
void unlock(pthread_mutex_t *mutex, const char *prefix);
void wait(pthread_cond_t *condition, pthread_mutex_t *mutex, const char *prefix);
void signal(pthread_cond_t *condition, const char *prefix);
void broadcast(pthread_cond_t *condition, const char *prefix);

}  // namespace mirvo::transfer
