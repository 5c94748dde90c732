#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "mirvoreceive.h"

namespace mirvo::receive {

// One producer through libmirvoreceive: a handle of its own, and the
// library's failures turned into this program's one-line messages (thrown
// as Failure).
class ProducerLink {
 public:
  ProducerLink(const std::string &host, double timeout);
  ~ProducerLink();
  ProducerLink(const ProducerLink &) = delete;
  ProducerLink &operator=(const ProducerLink &) = delete;

  // The address text from port 3000, non-printing bytes as \xNN. Both
  // retry refused connections for `wait` seconds.
  std::string query_address(double wait);
  // Port 3001 and CMD_INIT.
  void connect(double wait);
  // CMD_READ. From here on receive() waits a short slice at a time, so
  // that the caller can look at its limits and the stop signal.
  void start();

  enum class Next { block, end, closed, silent };
  // The next message into `buffer` (MIRVO_RX_MESSAGE_SIZE bytes); `silent`
  // when nothing arrived in a slice.
  Next receive(unsigned char *buffer);

  enum class Ending { closed, kept_open };
  // Ends the session with a bye unless the producer closes it at once, and
  // counts the data messages that came after.
  Ending bye(std::uint64_t &discarded);
  // CMD_EXIT on a new connection; false when nobody listens any more.
  bool exit();

  const std::string &data_port_name() const { return data_port_name_; }

 private:
  int retrying(double wait, const std::function<int()> &attempt) const;
  [[noreturn]] void fail(int code) const;
  std::string detail() const;

  mirvo_rx *rx_ = nullptr;
  std::string data_port_name_;
  double timeout_;
};

}  // namespace mirvo::receive
