#pragma once

namespace mirvo::transfer {

// Why the last streaming session ended; none while one streams or before
// the first. The values are the MIRVO_END_* constants of the public header.
enum class SessionEnd { none = 0, bye = 1, close = 2, failed_write = 3, lost_connection = 4 };

}  // namespace mirvo::transfer
