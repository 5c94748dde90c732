// Data messages of a streaming session, read straight into the caller's
// buffer.
#include <cstring>

#include "receiver.h"
#include "wire.h"
#include "wire_protocol.h"

namespace mirvo::rx {
namespace {

// "812 of 16384 bytes of a data message", for `got` bytes of a message begun.
std::string part_text(std::size_t got) {
  return got < wire::kControlSize
             ? std::to_string(got) + " of " + std::to_string(wire::kControlSize) +
                   " bytes of a message header"
             : std::to_string(got) + " of " + std::to_string(wire::kMessageSize) +
                   " bytes of a data message";
}

}  // namespace

Outcome Receiver::receive(unsigned char *buffer, std::size_t size) {
  const std::lock_guard<std::mutex> stream(stream_);
  if (stopped_ && !bye_sent_) return stopped("no message read");
  if (over_ || bye_asked_) return success(MIRVO_RX_CLOSED);
  if (phase_ != Phase::streaming)
    return failure(MIRVO_RX_ERR_STATE, "no session streams: start one first");
  // What came after the drain's deadline is mirvo_rx_bye's to count.
  if (drain_over_) return kept_open();
  if (size < wire::kMessageSize)
    return failure(MIRVO_RX_ERR_ARGS,
                   "a buffer of " + std::to_string(size) + " bytes is smaller than a message");

  std::size_t got = carried_;
  std::memcpy(buffer, carry_.data(), carried_);
  carried_ = 0;
  // Bytes beyond a 12-byte message belong to the next one.
  const auto keep_beyond = [&](std::size_t length) {
    carried_ = got - length;
    std::memcpy(carry_.data(), buffer + length, carried_);
  };
  std::string why;
  // One deadline for the whole message: a producer that trickles its bytes
  // is as late as one that sends none.
  Wait wait = bye_sent_ ? drain_wait() : call_wait();
  wait.wake_fd = wake_;
  const auto read_to = [&](std::size_t least) {
    auto read = data_.read(buffer, least, wire::kMessageSize, got, wait, why);
    // A stop during the drain shortens it rather than ending the read.
    if (read == Connection::Read::stopped && bye_sent_) {
      wait = drain_wait();
      wait.wake_fd = wake_;
      read = data_.read(buffer, least, wire::kMessageSize, got, wait, why);
    }
    return read;
  };
  auto read = read_to(wire::kControlSize);
  if (read == Connection::Read::done) {
    const std::uint32_t status = status_of(buffer);
    if (is_data_header(buffer)) {
      read = read_to(wire::kMessageSize);
      if (read == Connection::Read::done) {
        ++messages_;
        ++blocks_;
        last_was_end_ = false;
        return success(MIRVO_RX_BLOCK);
      }
    } else if (status == wire::kReplyNoread) {
      keep_beyond(wire::kControlSize);
      ++messages_;
      last_was_end_ = true;
      return success(MIRVO_RX_END);
    } else if (status == wire::kReplyFail && messages_ == 0) {
      keep_beyond(wire::kControlSize);
      phase_ = Phase::commanded;
      return failure(MIRVO_RX_ERR_REJECTED, "the producer refused CMD_READ (REPLY_FAIL): " +
                                                hex(buffer, wire::kControlSize));
    } else {
      return end_stream(failure(MIRVO_RX_ERR_PROTOCOL, "block " + std::to_string(blocks_) +
                                                           ": malformed data message header: " +
                                                           hex(buffer, wire::kControlSize)));
    }
  }
  switch (read) {
    case Connection::Read::done: break;
    case Connection::Read::woken: return success(MIRVO_RX_CLOSED);
    case Connection::Read::stopped:
      if (got == 0) return success(MIRVO_RX_CLOSED);
      keep_beyond(0);
      return failure(MIRVO_RX_ERR_STOPPED, "stopped inside " + part_text(got));
    case Connection::Read::silent:
      keep_beyond(0);
      if (bye_sent_) {
        drain_over_ = true;
        return kept_open();
      }
      if (got > 0)
        return failure(MIRVO_RX_ERR_TIMEOUT, "the producer sent " + part_text(got) + " in " +
                                                 seconds_text(wait.limit_ms));
      return failure(MIRVO_RX_ERR_TIMEOUT, "timed out after " + seconds_text(wait.limit_ms) +
                                               " waiting for the next data message from " +
                                               data_.name());
    case Connection::Read::closed:
      if (got == 0) {
        end_session();
        return success(MIRVO_RX_CLOSED);
      }
      return end_stream(failure(
          MIRVO_RX_ERR_TRUNCATED,
          got < wire::kControlSize
              ? "the producer closed the connection inside a message header (" +
                    std::to_string(got) + " of 12 bytes)"
              : "the producer closed the connection in the middle of a data message (" +
                    std::to_string(got) + " of " + std::to_string(wire::kMessageSize) + " bytes)"));
    case Connection::Read::failed:
      return end_stream(failure(MIRVO_RX_ERR_SYSTEM,
                                "connection to " + data_.name() +
                                    " failed while waiting for the next data message: " + why));
  }
  return failure(MIRVO_RX_ERR_SYSTEM, "unreachable");
}

}  // namespace mirvo::rx
