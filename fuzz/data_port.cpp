// The data port's command session and streaming, fed the fuzzer's bytes as
// the server's side of a real loopback connection while this process is the
// producer. Every reply and data message is checked against what the
// commands and the producer's calls say must arrive.
//
// Input: flags, a bye length, then the server's stream; its last <bye
// length> bytes go to the bye connection instead.
//   flags bits 0-1  how a streaming session ends: 0 MIRVOtransferClose, 1 a
//                   bye connection, 2 the server closes, 3 the server resets
//         bits 2-4  blocks the producer posts before that
//         bit 5     verbose
//         bit 6     overlap mode (two buffers, used in turn)
//         bit 7     the stream goes out in pieces of 7 bytes
//
// CMD_EXIT would end the sender thread for good, and the harness with it:
// a 0xFF command byte is sent as 0xFE, an unknown code.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "loopback.h"
#include "mirvotransfer.h"

using namespace mirvo::fuzz;

namespace {

constexpr std::size_t command_size = MIRVO_CONTROL_SIZE;
constexpr std::size_t message_size = MIRVO_MESSAGE_SIZE;
constexpr int bye_post_limit = 200;

enum Ending { by_close = 0, by_bye = 1, by_server_close = 2, by_server_reset = 3 };

// What the sender thread does with the commands: the replies it sends, how
// many bytes it reads, and whether streaming starts.
struct Session {
  Bytes replies;
  std::size_t consumed = 0;
  bool streams = false;
};

Session play_commands(Bytes &stream) {
  Session session;
  bool initialised = false;
  for (std::size_t at = 0; at + command_size <= stream.size(); at += command_size) {
    std::uint8_t &code = stream[at + 3];
    if (code == 0xff) code = 0xfe;
    session.consumed = at + command_size;
    int status;
    switch (static_cast<std::int8_t>(code)) {
      case CMD_NOOP: status = REPLY_OK; break;
      case CMD_INIT:
        initialised = true;
        status = REPLY_OK;
        break;
      case CMD_READ:
        if (initialised) {
          session.streams = true;
          return session;
        }
        status = REPLY_FAIL;
        break;
      default: return session;
    }
    session.replies.insert(session.replies.end(), {static_cast<std::uint8_t>(status), 0, 0, 0});
    session.replies.insert(session.replies.end(), stream.begin() + static_cast<long>(at + 4),
                           stream.begin() + static_cast<long>(at + command_size));
  }
  // A last, incomplete command is read up to the end of the stream.
  session.consumed = stream.size();
  return session;
}

alignas(64) char buffers[2][message_size];

char *fill_block(int index) {
  char *block = buffers[index % 2] + command_size;
  std::memset(block, index & 0xff, MIRVO_PAYLOAD_SIZE);
  std::memcpy(block, &index, sizeof index);
  return block;
}

bool is_block(const std::uint8_t *message, int index) {
  static const std::uint8_t header[command_size] = {0,    0,    0,    0,    0x5a, 0x5a,
                                                    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
  if (std::memcmp(message, header, command_size) != 0) return false;
  int stamped = 0;
  std::memcpy(&stamped, message + command_size, sizeof stamped);
  if (stamped != index) return false;
  for (std::size_t i = command_size + sizeof stamped; i < message_size; ++i)
    if (message[i] != static_cast<std::uint8_t>(index & 0xff)) return false;
  return true;
}

// Drains the data connection until the library closes it, or until told to
// stop because the server side is about to close it.
class Reader {
 public:
  explicit Reader(int fd) : thread_([this, fd] { run(fd); }) {}
  ~Reader() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the library to close the connection (at most the reader's own 30 s).
  bool closed_by_library() {
    if (thread_.joinable()) thread_.join();
    return closed_;
  }
  const Bytes &received() const { return received_; }

 private:
  void run(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + Millis(30000);
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      Bytes piece;
      if (read_until_closed(fd, Millis(20), &piece)) {
        received_.insert(received_.end(), piece.begin(), piece.end());
        closed_ = true;
        return;
      }
      received_.insert(received_.end(), piece.begin(), piece.end());
    }
  }
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  Bytes received_;
  std::thread thread_;
};

template <typename Condition>
bool within(Millis limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(1));
  }
  return true;
}

// The data messages after the replies: blocks in posting order, each once,
// and end-of-data messages; a partial message only where the server cut the
// connection.
void check_stream(const Bytes &received, const Session &session, const std::vector<int> &posted,
                  Ending ending, bool overlap) {
  // Where the server cut the connection, what arrived before is a prefix.
  const bool cut = ending == by_server_close || ending == by_server_reset;
  const Bytes replies(received.begin(),
                      received.begin() +
                          static_cast<long>(std::min(received.size(), session.replies.size())));
  if (cut) {
    const Bytes expected(session.replies.begin(),
                         session.replies.begin() + static_cast<long>(replies.size()));
    expect_bytes(replies, expected, "wrong reply");
  } else {
    expect_bytes(replies, session.replies, "wrong replies");
  }
  std::size_t at = session.replies.size();
  std::size_t next = 0;
  int ends = 0;
  while (at < received.size()) {
    const std::uint8_t *message = received.data() + at;
    const std::size_t left = received.size() - at;
    if (left < command_size) {
      expect(cut, "partial message");
      return;
    }
    if (message[0] == REPLY_NOREAD) {
      static const std::uint8_t end_of_data[command_size] = {REPLY_NOREAD};
      expect(std::memcmp(message, end_of_data, command_size) == 0, "malformed end-of-data message");
      expect(ending == by_close, "end-of-data message without MIRVOtransferClose");
      ++ends;
      at += command_size;
      continue;
    }
    expect(ends == 0, "data after the end-of-data message");
    if (left < message_size) {
      expect(cut, "partial data message");
      return;
    }
    expect(next < posted.size() && is_block(message, posted[next]),
           "block missing, repeated or out of order");
    ++next;
    at += message_size;
  }
  expect(ends <= 1, "more than one end-of-data message");
  if (cut) return;
  // In overlap mode the last post may still be pending, or being sent, when
  // the session ends: it is dropped, or it wipes the end-of-data post.
  const std::size_t missing = posted.size() - next;
  expect(missing == 0 || (overlap && missing == 1), "a posted block never arrived");
  if (ending == by_close && !overlap)
    expect(ends == 1, "no end-of-data message after MIRVOtransferClose");
}

int idle_threads = 0;  // between sessions, taken before the first input

void run_stream(Bytes stream, const Bytes &bye, std::uint8_t flags) {
  const auto ending = static_cast<Ending>(flags & 3);
  const int blocks = (flags >> 2) & 7;
  const bool overlap = (flags & 0x40) != 0;
  MIRVOtransferSetVerbose(static_cast<unsigned short>((flags >> 5) & 1));
  MIRVOtransferUseOverlap(overlap ? 1 : 0);

  const Session session = play_commands(stream);
  stream.resize(session.consumed);

  const int fd = connect_to(MIRVO_DATA_PORT);
  Reader reader(fd);
  const std::size_t piece = (flags & 0x80) ? 7 : stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    expect(send_all(fd, stream.data() + at, std::min(piece, stream.size() - at)),
           "stream not sent");

  if (!session.streams) {
    ::shutdown(fd, SHUT_WR);
    expect(reader.closed_by_library(), "the sender thread kept the connection open");
    expect_bytes(reader.received(), session.replies, "replies differ from the commands");
    ::close(fd);
    return;
  }

  expect(within(Millis(10000), [] { return MIRVOtransferStatus() == 1; }),
         "CMD_READ started no session");
  std::vector<int> posted;
  int index = 0;
  for (; index < blocks; ++index) {
    expect(MIRVOtransferTxData(fill_block(index), 0, MIRVO_PAYLOAD_SIZE) == 0,
           "block refused during a session");
    posted.push_back(index);
  }

  switch (ending) {
    case by_close: MIRVOtransferClose(); break;
    case by_bye: {
      const int bye_fd = connect_to(MIRVO_DATA_PORT);
      send_all(bye_fd, bye.data(), bye.size());
      ::shutdown(bye_fd, SHUT_WR);
      Bytes reply;
      expect(read_until_closed(bye_fd, Millis(15000), &reply),
             "the bye handler kept its connection open");
      ::close(bye_fd);
      // Bytes 4-11 of the reply are what arrived there; the buffer was zero.
      Bytes expected(command_size, 0);
      for (std::size_t i = 4; i < command_size && i < bye.size(); ++i) expected[i] = bye[i];
      if (bye.size() <= command_size) expect_bytes(reply, expected, "wrong bye reply");
      // The session ends after the next block.
      for (int n = 0; n < bye_post_limit && MIRVOtransferStatus() == 1; ++n, ++index)
        if (MIRVOtransferTxData(fill_block(index), 0, MIRVO_PAYLOAD_SIZE) == 0)
          posted.push_back(index);
      break;
    }
    case by_server_close:
    case by_server_reset:
      reader.stop();
      if (ending == by_server_close)
        ::close(fd);
      else
        close_with_reset(fd);
      for (int n = 0; n < bye_post_limit && MIRVOtransferStatus() == 1; ++n, ++index)
        if (MIRVOtransferTxData(fill_block(index), 0, MIRVO_PAYLOAD_SIZE) == 0)
          posted.push_back(index);
      break;
  }
  expect(within(Millis(30000), [] { return MIRVOtransferStatus() == 0; }),
         "the session never ended");
  // Until the bye handler has gone, it would take the next data connection
  // as a bye connection.
  expect(within(Millis(30000), [] { return thread_count() <= idle_threads; }),
         "the bye handler was never stopped");
  // A finished session leaves no block in flight.
  expect(within(Millis(30000), [] { return MIRVOtransferState() == 0; }),
         "a block stayed in flight");
  if (ending == by_close || ending == by_bye) {
    expect(reader.closed_by_library(), "the data connection stayed open after the session");
    ::close(fd);
  }
  check_stream(reader.received(), session, posted, ending, overlap);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  silence_stdout();
  return 0;
}

// The service starts with the first input: a process that only directs
// others (libFuzzer's -merge) must leave the ports to them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (idle_threads == 0) {
    expect(MIRVOtransferInit("fuzz-data-port") == 0, "the service did not start");
    idle_threads = thread_count();
  }
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::size_t bye_wanted = input.byte();
  const std::size_t bye_size = std::min(bye_wanted, input.left());
  const Bytes stream(input.rest(), input.rest() + (input.left() - bye_size));
  const Bytes bye(input.rest() + (input.left() - bye_size), input.rest() + input.left());
  run_stream(stream, bye, flags);
  return 0;
}
