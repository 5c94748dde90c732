#include "end_reason.h"

#include <array>
#include <utility>

namespace mirvo::store {

namespace {
constexpr std::array<std::pair<EndReason, std::string_view>, 7> kTexts{{
    {EndReason::end_of_data, "end-of-data"},
    {EndReason::closed, "closed"},
    {EndReason::failed, "failed"},
    {EndReason::timeout, "timeout"},
    {EndReason::stopped, "stopped"},
    {EndReason::interrupted, "interrupted"},
    {EndReason::storage_failed, "storage-failed"},
}};
}  // namespace

std::string_view to_text(EndReason reason) {
  for (const auto &[value, text] : kTexts)
    if (value == reason) return text;
  return "unknown";
}

std::optional<EndReason> end_reason_from_text(std::string_view text) {
  for (const auto &[value, known] : kTexts)
    if (known == text) return value;
  return std::nullopt;
}

}  // namespace mirvo::store
