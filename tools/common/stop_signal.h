#pragma once

namespace mirvo::tools {

// SIGINT and SIGTERM ask the program to stop: it ends the session and
// reports. A second one ends the program at once.
void install_stop_handlers();
bool stop_requested();

}  // namespace mirvo::tools
