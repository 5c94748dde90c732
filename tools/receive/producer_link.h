#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mirvoreceive.h"
#include "receiver_handle.h"
#include "result.h"

namespace mirvo::receive {

class Stopper;

// One producer through libmirvoreceive: a handle of its own, and the
// library's failures turned into this program's one-line messages. A
// failure's Status has error_number ECONNREFUSED when nobody listened.
class ProducerLink {
 public:
  // Registered with `stopper` for the link's whole life.
  static Result<std::unique_ptr<ProducerLink>> open(const std::string &host, double timeout,
                                                    Stopper &stopper);
  ~ProducerLink();
  ProducerLink(const ProducerLink &) = delete;
  ProducerLink &operator=(const ProducerLink &) = delete;

  // The address text from port 3000, non-printing bytes as \xNN. Both
  // retry refused connections for `wait` seconds.
  Result<std::string> query_address(double wait);
  // Port 3001 and CMD_INIT.
  Status connect(double wait);
  // CMD_READ.
  Status start();

  enum class Next { block, end, closed, stopped };
  // The next message into `buffer` (MIRVO_RX_MESSAGE_SIZE bytes), within
  // the time-out; `stopped` when stop() ended the wait.
  Result<Next> receive(unsigned char *buffer);

  enum class StopReason { none, time_limit, signal };
  // Ends the link's current and later waits but the bye's; from any thread.
  void stop(StopReason reason);
  StopReason stop_reason() const { return stop_reason_.load(); }

  enum class Ending { closed, kept_open };
  // Ends the session with a bye unless the producer closes it at once, and
  // counts the data messages that came after. After `kept_open`, `why`
  // says what was too slow.
  Result<Ending> bye(std::uint64_t &discarded, std::string &why);
  // Sends the bye and leaves the data connection open, so that what the
  // producer sends until it closes still comes from after_bye(). After a
  // signal the bye and that drain have the library's short limit;
  // `on_schedule` (a --seconds limit, where nobody waits for the program to
  // end) gives them the whole time-out.
  Status request_bye(bool on_schedule);
  enum class After { block, end, closed, kept_open, late, stopped };
  // The next message after request_bye(); `kept_open` when the producer did
  // not close the session by the bye's deadline (bye() then counts what had
  // come), `late` when it ended otherwise than by the producer's close at a
  // message boundary (closed inside a message), `why` saying how; and
  // `stopped` when only bye() can end it now.
  Result<After> after_bye(unsigned char *buffer, std::string &why);
  // Ends a session that no bye could end, at once: the data messages that
  // had come, the one begun included, are counted and dropped.
  std::uint64_t discard_rest();
  // CMD_EXIT on a new connection (of a handle of its own after a stop);
  // false when nobody listens any more.
  Result<bool> exit();

  const std::string &data_port_name() const { return data_port_name_; }
  const std::string &host() const { return host_; }
  // Bytes the data connection has received that nobody has read yet; from
  // any thread.
  std::uint64_t unread_bytes() const;

 private:
  ProducerLink(const std::string &host, double timeout, Stopper &stopper);
  // The attempt's last code; MIRVO_RX_ERR_STOPPED when a stop ends the retries.
  int retrying(double wait, const std::function<int()> &attempt) const;
  Status failure(int code) const;

  std::string host_;
  std::string data_port_name_;
  double timeout_;
  tools::ReceiverHandle rx_;
  Stopper &stopper_;
  std::atomic<StopReason> stop_reason_{StopReason::none};
};

}  // namespace mirvo::receive
