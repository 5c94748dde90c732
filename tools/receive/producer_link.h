#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "mirvoreceive.h"
#include "receiver_handle.h"

namespace mirvo::receive {

class Stopper;

// One producer through libmirvoreceive: a handle of its own, and the
// library's failures turned into this program's one-line messages (thrown
// as Failure).
class ProducerLink {
 public:
  // Registers with `stopper` for the link's whole life.
  ProducerLink(const std::string &host, double timeout, Stopper &stopper);
  ~ProducerLink();
  ProducerLink(const ProducerLink &) = delete;
  ProducerLink &operator=(const ProducerLink &) = delete;

  // The address text from port 3000, non-printing bytes as \xNN. Both
  // retry refused connections for `wait` seconds.
  std::string query_address(double wait);
  // Port 3001 and CMD_INIT.
  void connect(double wait);
  // CMD_READ.
  void start();

  enum class Next { block, end, closed, stopped };
  // The next message into `buffer` (MIRVO_RX_MESSAGE_SIZE bytes), within
  // the time-out; `stopped` when stop() ended the wait.
  Next receive(unsigned char *buffer);

  enum class StopReason { none, time_limit, signal };
  // Ends the link's current and later waits but the bye's; from any thread.
  void stop(StopReason reason);
  StopReason stop_reason() const { return stop_reason_.load(); }

  enum class Ending { closed, kept_open };
  // Ends the session with a bye unless the producer closes it at once, and
  // counts the data messages that came after. After `kept_open`, `why`
  // says what was too slow.
  Ending bye(std::uint64_t &discarded, std::string &why);
  // Sends the bye and leaves the data connection open, so that what the
  // producer sends until it closes still comes from after_bye(). False, and
  // `why`, when the bye failed. After a signal the bye and that drain have
  // the library's short limit; `on_schedule` (a --seconds limit, where
  // nobody waits for the program to end) gives them the whole time-out.
  bool request_bye(std::string &why, bool on_schedule);
  enum class After { block, end, closed, kept_open, late, stopped };
  // The next message after request_bye(); `kept_open` when the producer did
  // not close the session by the bye's deadline (bye() then counts what had
  // come), `late` when it ended otherwise than by the producer's close at a
  // message boundary (closed inside a message), `why` saying how; and
  // `stopped` when only bye() can end it now.
  After after_bye(unsigned char *buffer, std::string &why);
  // Ends a session that no bye could end, at once: the data messages that
  // had come, the one begun included, are counted and dropped.
  std::uint64_t discard_rest();
  // CMD_EXIT on a new connection (of a handle of its own after a stop);
  // false when nobody listens any more.
  bool exit();

  const std::string &data_port_name() const { return data_port_name_; }
  const std::string &host() const { return host_; }
  // Bytes the data connection has received that nobody has read yet; from
  // any thread.
  std::uint64_t unread_bytes() const;

 private:
  int retrying(double wait, const std::function<int()> &attempt) const;
  [[noreturn]] void fail(int code) const;

  std::string host_;
  std::string data_port_name_;
  double timeout_;
  tools::ReceiverHandle rx_;
  Stopper &stopper_;
  std::atomic<StopReason> stop_reason_{StopReason::none};
};

}  // namespace mirvo::receive
