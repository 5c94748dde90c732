#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace mirvo::store {

// Why a run ended; decided once by whoever ends the run, stored as its text.
// One row a reason: the enumerator, its text (catalog, sidecar, HDF5 file,
// stream header, log) and its end_reason label on mirvo_runs_total. The enum
// and the rows are both made from this list, so neither can miss one.
#define MIRVO_END_REASONS(ROW)                                                                     \
  ROW(end_of_data, "end-of-data", "end-of-data")                                                   \
  ROW(closed, "closed", "closed")                                                                  \
  ROW(failed, "failed", "failed")                                                                  \
  ROW(timeout, "timeout", "timeout")                                                               \
  ROW(stopped, "stopped", "stopped")                                                               \
  ROW(interrupted, "interrupted", "interrupted")                                                   \
  ROW(storage_failed, "storage-failed", "storage-failed")

#define MIRVO_END_REASON_ENUMERATOR(name, text, label) name,
enum class EndReason { MIRVO_END_REASONS(MIRVO_END_REASON_ENUMERATOR) };
#undef MIRVO_END_REASON_ENUMERATOR

struct EndReasonRow {
  EndReason reason;
  std::string_view text;
  std::string_view label;
};

#define MIRVO_END_REASON_ROW(name, text, label) EndReasonRow{EndReason::name, text, label},
inline constexpr std::array kEndReasonRows{MIRVO_END_REASONS(MIRVO_END_REASON_ROW)};
#undef MIRVO_END_REASON_ROW

inline constexpr std::size_t kEndReasonCount = kEndReasonRows.size();

// A reason's row in kEndReasonRows, and the index of its count in a table of
// counts per reason.
constexpr std::size_t end_reason_index(EndReason reason) {
  return static_cast<std::size_t>(reason);
}

namespace detail {
constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < kEndReasonCount; ++i) {
    const EndReasonRow &row = kEndReasonRows[i];
    if (end_reason_index(row.reason) != i || row.text.empty() || row.label.empty()) return false;
    // The text is read back from the catalog: one reason a text.
    for (std::size_t j = 0; j < i; ++j)
      if (kEndReasonRows[j].text == row.text || kEndReasonRows[j].label == row.label) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::rows_follow_the_enum(),
              "every end reason has one row, in the enum's order, with its own text and label");

// The row's text; "unknown" for a value without a row.
std::string_view to_text(EndReason reason);
std::optional<EndReason> end_reason_from_text(std::string_view text);

}  // namespace mirvo::store
