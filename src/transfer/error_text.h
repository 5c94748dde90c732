#pragma once

namespace mirvo::transfer {

// "<prefix><system text for error>" on stderr, as perror prints it.
void report_errno_text(const char *prefix, int error);

}  // namespace mirvo::transfer
