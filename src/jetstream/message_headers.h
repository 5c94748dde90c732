#pragma once

// How a run travels through the stream: one message per block on
// "mirvo.<producer>", and a message of its own for the run's start and end.
// The sink writes these, mirvo-consume reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvo::jetstream {

inline constexpr std::string_view kSubjectPrefix = "mirvo.";
inline constexpr const char *kStreamSubjects = "mirvo.>";

inline constexpr const char *kMsgIdHeader = "Nats-Msg-Id";  // the server deduplicates by it
inline constexpr const char *kRunHeader = "Mirvo-Run";
inline constexpr const char *kIndexHeader = "Mirvo-Index";  // from 0 within the run
inline constexpr const char *kArrivalHeader = "Mirvo-Arrival-Ns";
inline constexpr const char *kEventHeader = "Mirvo-Event";  // only on run-start and run-end
inline constexpr const char *kStartedHeader = "Mirvo-Started-Ns";
inline constexpr const char *kEndedHeader = "Mirvo-Ended-Ns";
inline constexpr const char *kEndReasonHeader = "Mirvo-End-Reason";
inline constexpr const char *kBlocksHeader = "Mirvo-Blocks";
inline constexpr const char *kBytesHeader = "Mirvo-Bytes";
inline constexpr const char *kLostHeader = "Mirvo-Lost";
inline constexpr const char *kDuplicatedHeader = "Mirvo-Duplicated";
inline constexpr const char *kReorderedHeader = "Mirvo-Reordered";
inline constexpr const char *kCorruptHeader = "Mirvo-Corrupt";

inline constexpr std::string_view kRunStart = "run-start";
inline constexpr std::string_view kRunEnd = "run-end";

std::string subject_of(std::string_view producer);
// The producer of "mirvo.<producer>", or nothing for another subject.
std::optional<std::string> producer_of(std::string_view subject);

// "<producer>.<run>.<index>", "<producer>.<run>.start", "<producer>.<run>.end".
std::string block_id(std::string_view producer, uint64_t run, uint64_t index);
std::string start_id(std::string_view producer, uint64_t run);
std::string end_id(std::string_view producer, uint64_t run);

// A header value that must be a whole decimal number.
std::optional<uint64_t> parse_number(std::string_view text);

}  // namespace mirvo::jetstream
