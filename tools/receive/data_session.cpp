#include "data_session.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "connection.h"
#include "failure.h"
#include "mirvotransfer.h"
#include "stop_signal.h"
#include "wire.h"

namespace mirvo::receive {
namespace {

using namespace std::chrono_literals;

constexpr unsigned char kHeaderFill = 0x5A;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void send_command(Connection &connection, const Command &command, const std::string &what) {
  connection.send_all(command.data(), command.size(), what);
}

void expect_ok_reply(Connection &connection, const Command &command, const std::string &what) {
  if (connection.fill(MIRVO_CONTROL_SIZE, "the reply to " + what) != Connection::Fill::ready)
    throw Failure(connection.name() + " closed the connection instead of answering " + what);
  const unsigned char *reply = connection.data();
  const std::uint32_t status = status_of(reply);
  if (status != REPLY_OK)
    throw Failure(what + " answered with " + status_text(status) + ": " +
                  hex(reply, MIRVO_CONTROL_SIZE));
  if (!std::equal(reply + 4, reply + MIRVO_CONTROL_SIZE, command.begin() + 4))
    throw Failure("malformed reply to " + what +
                  " (bytes 4-11 not echoed): " + hex(reply, MIRVO_CONTROL_SIZE));
  connection.consume(MIRVO_CONTROL_SIZE);
}

bool is_data_header(const unsigned char *header) {
  return status_of(header) == REPLY_OK &&
         std::all_of(header + 4, header + MIRVO_CONTROL_SIZE,
                     [](unsigned char b) { return b == kHeaderFill; });
}

// Reads data messages until `until`; what arrives is not the session's any
// more. True when the producer closed the connection.
bool drain(Connection &data, Clock::time_point until, SessionSummary &summary) {
  for (;;) {
    const auto header = data.fill(MIRVO_CONTROL_SIZE, "the end of the session", until);
    if (header != Connection::Fill::ready) return header == Connection::Fill::closed;
    if (!is_data_header(data.data())) {
      data.consume(status_of(data.data()) == REPLY_NOREAD ? MIRVO_CONTROL_SIZE : data.buffered());
      continue;
    }
    const auto rest = data.fill(MIRVO_MESSAGE_SIZE, "the end of the session", until);
    if (rest != Connection::Fill::ready) return rest == Connection::Fill::closed;
    data.consume(MIRVO_MESSAGE_SIZE);
    ++summary.discarded;
  }
}

// The second, short connection that asks the producer to end the session.
void say_bye(const Options &options, const std::string &host) {
  Connection bye = Connection::open(host, MIRVO_DATA_PORT, options.timeout, 0);
  const Command command = make_command(CMD_NOOP);
  send_command(bye, command, "the bye message");
  expect_ok_reply(bye, command, "the bye message");
}

// False when nobody listens on the data port any more: a producer that has
// ended needs no CMD_EXIT.
bool send_exit(const Options &options, const std::string &host) {
  // The producer stops its bye listener just after it closes the data
  // connection; a connection made in that instant could still reach it.
  std::this_thread::sleep_for(100ms);
  std::optional<Connection> connection;
  try {
    connection.emplace(Connection::open(host, MIRVO_DATA_PORT, options.timeout, 0));
  } catch (const Refused &) {
    return false;
  }
  const Command command = make_command(CMD_EXIT);
  send_command(*connection, command, "CMD_EXIT");
  expect_ok_reply(*connection, command, "CMD_EXIT");
  return true;
}

// Receives data messages until something ends the stream.
Ending stream(Connection &data, const Options &options, const BlockHandler &on_block,
              SessionSummary &summary) {
  // The clocks start with the first data message: a producer may take a
  // while to begin streaming after CMD_READ.
  std::optional<Clock::time_point> start;
  auto until = Clock::time_point::max();
  for (;; ++summary.blocks) {
    if (start) summary.seconds = seconds_since(*start);
    if (options.blocks != 0 && summary.blocks == options.blocks) return Ending::block_limit;
    if (tools::stop_requested()) return Ending::interrupted;
    if (Clock::now() >= until) return Ending::time_limit;
    const auto header = data.fill(MIRVO_CONTROL_SIZE, "the next data message", until, true);
    if (header == Connection::Fill::stopped)
      return tools::stop_requested() ? Ending::interrupted : Ending::time_limit;
    if (header == Connection::Fill::closed) {
      if (data.buffered() == 0) return Ending::producer_closed;
      throw Failure("the producer closed the connection inside a message header (" +
                    std::to_string(data.buffered()) + " of 12 bytes)");
    }
    if (!start) {
      start = Clock::now();
      if (options.seconds > 0)
        until = *start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options.seconds));
    }
    const unsigned char *message = data.data();
    const std::uint32_t status = status_of(message);
    if (status == REPLY_NOREAD) {
      data.consume(MIRVO_CONTROL_SIZE);
      return Ending::end_of_data;
    }
    if (status == REPLY_FAIL && summary.blocks == 0)
      throw Failure("the producer refused CMD_READ (REPLY_FAIL)");
    if (!is_data_header(message))
      throw Failure("block " + std::to_string(summary.blocks) +
                    ": malformed data message header: " + hex(message, MIRVO_CONTROL_SIZE));
    if (data.fill(MIRVO_MESSAGE_SIZE, "the rest of a data message") != Connection::Fill::ready)
      throw Failure("the producer closed the connection in the middle of a data message (" +
                    std::to_string(data.buffered()) + " of " + std::to_string(MIRVO_MESSAGE_SIZE) +
                    " bytes)");
    on_block(data.data() + MIRVO_CONTROL_SIZE, summary.blocks, seconds_since(*start));
    data.consume(MIRVO_MESSAGE_SIZE);
  }
}

}  // namespace

void run_session(const Options &options, const std::string &host, const BlockHandler &on_block,
                 SessionSummary &summary) {
  Connection data = Connection::open(host, MIRVO_DATA_PORT, options.timeout, options.wait);
  const Command init = make_command(CMD_INIT);
  send_command(data, init, "CMD_INIT");
  expect_ok_reply(data, init, "CMD_INIT");
  send_command(data, make_command(CMD_READ), "CMD_READ");
  data.ack_quickly();

  summary.ending = stream(data, options, on_block, summary);
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout));
  bool closed = summary.ending == Ending::producer_closed;
  // After an end-of-data message the producer normally closes at once; if it
  // keeps the session open, end it like a limit does.
  if (summary.ending == Ending::end_of_data) closed = drain(data, Clock::now() + 1s, summary);
  if (!closed) {
    // A producer that ends the session at this very moment may refuse or drop
    // the bye; that only matters if the session then stays open.
    std::optional<std::string> bye_failure;
    try {
      say_bye(options, host);
    } catch (const Failure &failure) {
      bye_failure = failure.what();
    }
    closed = drain(data, Clock::now() + timeout, summary);
    if (bye_failure && !closed) throw Failure(*bye_failure);
  }
  if (options.exit) {
    if (!closed)
      throw Failure("the producer kept the session open after the bye; CMD_EXIT not sent");
    summary.exit =
        send_exit(options, host) ? ExitCommand::acknowledged : ExitCommand::producer_gone;
  }
}

}  // namespace mirvo::receive
