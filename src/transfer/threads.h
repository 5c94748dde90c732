#pragma once

namespace mirvo::transfer {

// The service's thread bodies, started by the control functions (the bye
// handler's by each streaming session).
void *Thread_Send(void *);
void *AddrHandler(void *);
void *ByeHandler(void *);

}  // namespace mirvo::transfer
