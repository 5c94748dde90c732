#pragma once

#include "service_listener.h"

namespace mirvo::transfer {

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
