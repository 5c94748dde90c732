// The receiver library (mirvoreceive.h) against a producer whose bytes are
// the fuzzer's, on a real loopback connection: this process listens on the
// producer's ports. Every result is checked against what a reading of the
// same bytes by the protocol's rules says.
//
// Input: flags, then the producer's stream.
//   flags bit 0  the address exchange on port 3000 instead of a data session
//         bit 1  data session: the stream's first 12 bytes answer CMD_INIT
//                (otherwise a correct reply goes out)
//         bit 2  the stream goes out in pieces of (flags >> 4) + 1 bytes
//         bit 3  the producer resets the connection instead of closing it
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "mirvoreceive.h"
#include "mirvotransfer.h"

using namespace mirvo::fuzz;

namespace {

constexpr std::size_t header_size = MIRVO_CONTROL_SIZE;
constexpr std::size_t message_size = MIRVO_MESSAGE_SIZE;
constexpr std::size_t ask_size = MIRVO_ADDRESS_MESSAGE_SIZE;
constexpr std::size_t record_size = MIRVO_ADDRESS_SIZE;
constexpr int timeout_ms = 10000;  // only a broken harness or library waits this long

int listeners[2] = {-1, -1};  // 3000, 3001

int listen_on(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  expect(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
             ::listen(fd, 5) == 0,
         "cannot listen on a producer port");
  return fd;
}

int accept_one(int listener) {
  pollfd entry{listener, POLLIN, 0};
  expect(::poll(&entry, 1, timeout_ms) == 1, "the receiver did not connect");
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  expect(fd >= 0, "accept failed");
  return fd;
}

// Exactly n bytes, or false when the receiver closed first.
bool read_exactly(int fd, std::size_t n) {
  std::uint8_t buffer[64];
  for (std::size_t got = 0; got < n;) {
    pollfd entry{fd, POLLIN, 0};
    expect(::poll(&entry, 1, timeout_ms) == 1, "the receiver sent nothing");
    const ssize_t r = ::recv(fd, buffer, std::min(n - got, sizeof buffer), 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void send_in_pieces(int fd, const Bytes &bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    if (!send_all(fd, bytes.data() + at, std::min(piece, bytes.size() - at))) return;
}

std::uint32_t status_of(const std::uint8_t *bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

bool is_data_header(const std::uint8_t *bytes) {
  return status_of(bytes) == REPLY_OK &&
         std::all_of(bytes + 4, bytes + header_size, [](std::uint8_t b) { return b == 0x5A; });
}

// The results mirvo_rx_receive must give, call by call, for `stream`
// followed by a close.
std::vector<int> expected_results(const Bytes &stream) {
  std::vector<int> results;
  for (std::size_t at = 0;;) {
    const std::size_t left = stream.size() - at;
    if (left == 0) return results.push_back(MIRVO_RX_CLOSED), results;
    if (left < header_size) return results.push_back(MIRVO_RX_ERR_TRUNCATED), results;
    const std::uint8_t *header = stream.data() + at;
    if (is_data_header(header)) {
      if (left < message_size) return results.push_back(MIRVO_RX_ERR_TRUNCATED), results;
      results.push_back(MIRVO_RX_BLOCK);
      at += message_size;
    } else if (status_of(header) == REPLY_NOREAD) {
      results.push_back(MIRVO_RX_END);
      at += header_size;
    } else if (status_of(header) == REPLY_FAIL && at == 0) {
      return results.push_back(MIRVO_RX_ERR_REJECTED), results;
    } else {
      return results.push_back(MIRVO_RX_ERR_PROTOCOL), results;
    }
  }
}

int expected_init(const Bytes &reply) {
  if (reply.size() < header_size) return MIRVO_RX_ERR_TRUNCATED;
  const std::uint32_t status = status_of(reply.data());
  if (status == REPLY_FAIL || status == REPLY_NOREAD) return MIRVO_RX_ERR_REJECTED;
  if (status != REPLY_OK || std::memcmp(reply.data() + 4, "receiver", 8) != 0)
    return MIRVO_RX_ERR_PROTOCOL;
  return MIRVO_RX_OK;
}

// A reset may drop what the producer had not sent yet, and the receiver may
// see it in place of the close or of the bytes after it.
bool acceptable_instead(int actual, bool reset) {
  return reset && (actual == MIRVO_RX_ERR_SYSTEM || actual == MIRVO_RX_ERR_TRUNCATED ||
                   actual == MIRVO_RX_CLOSED);
}

void end_connection(int fd, bool reset) {
  if (reset) {
    close_with_reset(fd);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  read_until_closed(fd, Millis(timeout_ms), nullptr);
  ::close(fd);
}

void data_session(mirvo_rx *rx, std::uint8_t flags, Bytes stream) {
  const bool reset = (flags & 8) != 0;
  const std::size_t piece = (flags & 4) ? (flags >> 4) + 1u : stream.size() + 1;
  Bytes init_reply{0, 0, 0, 0, 'r', 'e', 'c', 'e', 'i', 'v', 'e', 'r'};
  if (flags & 2) {
    const std::size_t n = std::min(header_size, stream.size());
    init_reply.assign(stream.begin(), stream.begin() + static_cast<long>(n));
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(n));
  }
  const int init = expected_init(init_reply);
  std::thread producer([&] {
    const int fd = accept_one(listeners[1]);
    if (read_exactly(fd, header_size)) {
      send_all(fd, init_reply.data(), init_reply.size());
      if (init == MIRVO_RX_OK && read_exactly(fd, header_size)) send_in_pieces(fd, stream, piece);
    }
    end_connection(fd, reset);
  });

  const int connected = mirvo_rx_connect(rx);
  if (connected != init) {
    // A reset may come before the receiver has read a short, wrong reply.
    expect(init != MIRVO_RX_OK && acceptable_instead(connected, reset), "CMD_INIT result");
  }
  if (connected == MIRVO_RX_OK) {
    expect(mirvo_rx_start(rx) == MIRVO_RX_OK, "CMD_READ not sent");
    const std::vector<int> expected = expected_results(stream);
    std::vector<std::uint8_t> buffer(message_size);  // exactly one message: ASan sees overruns
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const void *payload = nullptr;
      const int result = mirvo_rx_receive(rx, buffer.data(), buffer.size(), &payload);
      expect(result != MIRVO_RX_ERR_TIMEOUT, "the receiver timed out");
      if (result != expected[i]) {
        expect(acceptable_instead(result, reset), "receive result");
        break;
      }
      if (result == MIRVO_RX_BLOCK) {
        expect(payload == buffer.data() + header_size, "payload pointer");
        expect(is_data_header(buffer.data()), "a block with a bad header");
      }
      if (result < 0 && result != MIRVO_RX_ERR_REJECTED)
        expect(mirvo_rx_fd(rx) == -1, "data connection left open after a failure");
    }
  }
  // Whatever happened, the session can be ended and nothing waits.
  expect(mirvo_rx_bye(rx, nullptr) == MIRVO_RX_OK, "bye after the end");
  expect(mirvo_rx_fd(rx) == -1, "data connection left open");
  producer.join();
}

void address_exchange(mirvo_rx *rx, std::uint8_t flags, const Bytes &stream) {
  const bool reset = (flags & 8) != 0;
  const std::size_t piece = (flags & 4) ? (flags >> 4) + 1u : stream.size() + 1;
  std::thread service([&] {
    const int fd = accept_one(listeners[0]);
    if (read_exactly(fd, ask_size)) send_in_pieces(fd, stream, piece);
    end_connection(fd, reset);
  });

  static const std::uint8_t magic[4] = {0x01, 0x9e, 0xc6, 0xe2};
  int expected = MIRVO_RX_OK;
  const std::uint8_t *record = stream.size() >= ask_size ? stream.data() + ask_size : nullptr;
  if (stream.size() < ask_size) {
    expected = MIRVO_RX_ERR_TRUNCATED;
  } else if (std::memcmp(stream.data(), magic, 4) != 0) {
    expected = MIRVO_RX_ERR_PROTOCOL;
  } else if (stream.size() < ask_size + record_size) {
    expected = MIRVO_RX_ERR_TRUNCATED;
  } else if (std::memchr(record, 0, record_size) == nullptr) {
    expected = MIRVO_RX_ERR_PROTOCOL;
  } else if (stream.size() < 2 * ask_size + record_size) {
    expected = MIRVO_RX_ERR_TRUNCATED;
  } else if (std::memcmp(record + record_size, magic, 4) != 0) {
    expected = MIRVO_RX_ERR_PROTOCOL;
  }
  char text[MIRVO_RX_ADDRESS_SIZE + 1];
  std::memset(text, 0x7f, sizeof text);
  const int result = mirvo_rx_query_address(rx, text, MIRVO_RX_ADDRESS_SIZE);
  expect(result != MIRVO_RX_ERR_TIMEOUT, "the receiver timed out");
  if (result != expected) expect(acceptable_instead(result, reset), "address result");
  if (result == MIRVO_RX_OK)
    expect(std::strcmp(text, reinterpret_cast<const char *>(record)) == 0, "address text");
  expect(text[MIRVO_RX_ADDRESS_SIZE] == 0x7f, "address text overran its buffer");
  service.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  listeners[0] = listen_on(MIRVO_ADDRESS_PORT);
  listeners[1] = listen_on(MIRVO_DATA_PORT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  const Bytes stream(input.rest(), input.rest() + input.left());
  mirvo_rx *rx = nullptr;
  expect(mirvo_rx_open(&rx, "127.0.0.1", timeout_ms) == MIRVO_RX_OK, "mirvo_rx_open");
  if (flags & 1)
    address_exchange(rx, flags, stream);
  else
    data_session(rx, flags, stream);
  mirvo_rx_close(rx);
  return 0;
}
