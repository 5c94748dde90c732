/*
 * Reads the wall clock as nanoseconds since the Unix epoch and renders such counts as UTC text.
 * Both formatters go through one split into whole seconds and a non-negative fraction, and no
 * state is kept between calls.
 */
#include "utc_time.h"

#include <time.h>

#include <cstdio>

namespace mirvo::store {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;

struct Split {
  struct tm fields {};
  int64_t fraction_ns = 0;
};

Split split(int64_t ns) {
  int64_t seconds = ns / kNsPerSecond;
  int64_t fraction = ns % kNsPerSecond;
  // Integer division truncates toward zero, so a time before 1970 needs a borrow: -1 ns first
  // gives 0 s and -1 ns, then -1 s and 999999999 ns, printed as 1969-12-31T23:59:59.999999999Z.
  if (fraction < 0) {
    fraction += kNsPerSecond;
    --seconds;
  }
  Split out;
  const time_t t = static_cast<time_t>(seconds);
  ::gmtime_r(&t, &out.fields);
  out.fraction_ns = fraction;
  return out;
}
}  // namespace

int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

std::string iso_utc(int64_t ns) {
  const Split s = split(ns);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", s.fields.tm_year + 1900,
                s.fields.tm_mon + 1, s.fields.tm_mday, s.fields.tm_hour, s.fields.tm_min,
                s.fields.tm_sec, static_cast<long long>(s.fraction_ns));
  return text;
}

std::string utc_date(int64_t ns) {
  const Split s = split(ns);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", s.fields.tm_year + 1900, s.fields.tm_mon + 1,
                s.fields.tm_mday);
  return text;
}

}  // namespace mirvo::store
