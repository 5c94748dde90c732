#pragma once

namespace mirvo::produce {

// SIGINT and SIGTERM ask the producer to stop sending and end the session;
// a second one ends the program at once.
void install_stop_handlers();
bool stop_requested();

}  // namespace mirvo::produce
