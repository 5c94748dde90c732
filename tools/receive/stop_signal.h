#pragma once

namespace mirvo::receive {

// SIGINT and SIGTERM ask the run to end the session and report; a second
// one ends the program at once.
void install_stop_handlers();
bool stop_requested();

}  // namespace mirvo::receive
