#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "connection.h"
#include "last_error.h"
#include "outcome.h"
#include "wire_protocol.h"

namespace mirvo::rx {

// The public header spells the wire's sizes as macros for C callers.
static_assert(MIRVO_RX_MESSAGE_SIZE == wire::kMessageSize);
static_assert(MIRVO_RX_HEADER_SIZE == wire::kControlSize);
static_assert(MIRVO_RX_PAYLOAD_SIZE == wire::kPayloadSize);
static_assert(MIRVO_RX_ADDRESS_SIZE == wire::kAddressSize);

// The server's side of one producer.
//
// Locks: `calls_` serialises every operation but receive(); `stream_` is
// held by receive() and by every operation that changes the data
// connection, always after `calls_`. So a bye can run while a receive waits:
// it raises `bye_asked_`, wakes the receive through `wake_`, and then takes
// `stream_` once the receive has returned. stop() takes no lock: it raises
// `stopped_` and makes `stop_` readable for good, which ends every wait
// but a bye's; a bye's it only shortens (kStopDrain in bye.cpp).
class Receiver {
 public:
  // The host is resolved here; a failure leaves the receiver unusable.
  Receiver(const char *host, int timeout_ms, Outcome &outcome);
  ~Receiver();
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // After a stop, also the bound of the bye in place of the stop's own.
  void set_timeout(int timeout_ms) {
    timeout_ms_ = timeout_ms;
    stop_bounds_bye_ = false;
  }
  void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }

  // text holds wire::kAddressSize bytes.
  Outcome query_address(char *text);
  Outcome connect();
  Outcome noop();
  Outcome start();
  Outcome receive(unsigned char *buffer, std::size_t size);
  Outcome bye(std::uint64_t &discarded);
  Outcome request_bye();
  Outcome exit();
  void stop();

  int fd() const { return data_fd_; }
  LastError &last_error() { return last_error_; }
  const LastError &last_error() const { return last_error_; }

 private:
  enum class Phase {
    idle,       // no data connection
    commanded,  // CMD_INIT answered; commands may follow
    streaming,  // CMD_READ sent
  };

  int timeout() const { return timeout_ms_; }
  // The deadline of a call that starts now; a stop ends its waits.
  Wait call_wait() const { return Wait::within(timeout_ms_, stop_); }
  Outcome stopped(const char *what) const;
  sockaddr_in address_of(int port) const;
  std::string name_of(int port) const;
  Outcome open_data_port(Connection &out, const in_addr *from, int receive_buffer,
                         const Wait &wait) const;
  Outcome exchange(Connection &connection, int code, const char *what, const Wait &wait);

  // Data connection, with both locks held.
  void end_session();
  Outcome end_stream(Outcome outcome);
  enum class Drained { closed, open, stopped };
  Outcome bye_exchange(const Wait &wait);
  // Reads and drops what the producer still sends until it closes (or the
  // wait ends).
  Drained drain(const Wait &wait, std::uint64_t &discarded);
  // The data messages already queued when a drain's deadline passed, the one
  // begun included: read and dropped without waiting for more.
  std::uint64_t discard_queued();
  // The bye's steps; nullopt when a stop ended one of them.
  std::optional<Outcome> bye_steps(std::uint64_t &discarded);
  Wait bye_wait() const;
  // A receive's bound once the bye went out: the bye's deadline, shortened
  // by a stop (the drain is how a stopped session keeps its blocks).
  Wait drain_wait() const;
  void bye_went_out(const Wait &wait, Clock::time_point started);
  Outcome kept_open() const;
  void clear_wake();

  std::string host_;
  in_addr address_{};
  std::atomic<int> timeout_ms_;
  std::atomic<int> receive_buffer_{0};
  int wake_ = -1;  // eventfd
  int stop_ = -1;  // eventfd, readable once stop() was called
  std::atomic<bool> stopped_{false};
  std::atomic<Clock::rep> stopped_at_{0};  // set before stopped_
  // The stop's drain limit bounds the bye: no time-out was set since.
  std::atomic<bool> stop_bounds_bye_{false};

  std::mutex calls_;
  std::mutex stream_;
  Connection data_;
  std::atomic<int> data_fd_{-1};
  Phase phase_ = Phase::idle;
  bool over_ = false;  // the session has ended
  std::atomic<bool> bye_asked_{false};
  bool bye_sent_ = false;          // the bye went out; receives drain
  Clock::time_point bye_at_{};     // when it went out
  Clock::time_point bye_until_{};  // the drain's deadline
  int bye_limit_ms_ = 0;           // bye_until_ - bye_at_, for failure texts
  bool drain_over_ = false;        // the deadline passed: the rest is bye()'s
  bool last_was_end_ = false;      // the last message was an end-of-data one
  std::uint64_t messages_ = 0;     // messages since CMD_READ
  std::uint64_t blocks_ = 0;       // data messages since CMD_READ
  Clock::time_point ended_at_{};   // when the last session ended
  // Bytes read beyond a message, or a message begun when a wait ran out.
  std::array<unsigned char, wire::kMessageSize> carry_{};
  std::size_t carried_ = 0;

  LastError last_error_;
};

}  // namespace mirvo::rx
