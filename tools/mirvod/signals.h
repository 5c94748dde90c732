#pragma once

#include <chrono>

namespace mirvo::service {

enum class Signal { none, stop, reload };

// SIGTERM, SIGINT and SIGHUP are blocked in every thread (call before the
// first thread starts) and taken by the main thread's wait_for_signal.
void block_service_signals();
Signal wait_for_signal(std::chrono::milliseconds limit);

}  // namespace mirvo::service
