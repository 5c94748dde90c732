#include "end_reason.h"

namespace mirvo::store {

std::string_view to_text(EndReason reason) {
  const std::size_t index = end_reason_index(reason);
  return index < kEndReasonCount ? kEndReasonRows[index].text : "unknown";
}

std::optional<EndReason> end_reason_from_text(std::string_view text) {
  for (const EndReasonRow &row : kEndReasonRows)
    if (row.text == text) return row.reason;
  return std::nullopt;
}

}  // namespace mirvo::store
