#pragma once

#include <optional>
#include <string_view>

namespace mirvo::store {

// Why a run ended; decided once by whoever ends the run, stored as its text.
enum class EndReason { end_of_data, closed, failed, timeout, stopped, interrupted, storage_failed };

// "end-of-data", "closed", "failed", "timeout", "stopped", "interrupted", "storage-failed".
std::string_view to_text(EndReason reason);
std::optional<EndReason> end_reason_from_text(std::string_view text);

}  // namespace mirvo::store
