#pragma once

#include <string>

namespace mirvo::service {

// One line on standard error per event, "mirvod: <text>"; whole lines never
// mix between threads. Under systemd standard error is the journal.
void log_line(const std::string &text);

}  // namespace mirvo::service
