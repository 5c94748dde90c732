// ZeroMQ PUSH/PULL with its default settings: the ready-made alternative a
// user could pick instead of this library.
#include "bench.h"

#if MIRVO_BENCH_HAVE_ZMQ

#include <zmq.h>

#include <cstdio>
#include <memory>

namespace mirvo::bench {

namespace {

std::string endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

}  // namespace

bool zeromq_available() { return true; }

int zeromq_sender(const Options &options, Shared &shared, int port) {
  void *context = zmq_ctx_new();
  void *push = zmq_socket(context, ZMQ_PUSH);
  if (zmq_bind(push, endpoint(port).c_str()) != 0) {
    fail(shared, "zmq_bind: %s", zmq_strerror(zmq_errno()));
    return 1;
  }
  auto buffer = std::make_unique<char[]>(message_size);
  for (int i = 0; i < message_size; ++i) buffer[i] = char(i * 7);

  const SenderWindow window;
  Pacer pacer(options.seconds, options.rate);
  int status = 0;
  for (std::int64_t before = 0; pacer.next(&before);) {
    if (zmq_send(push, buffer.get(), message_size, 0) != message_size) {
      fail(shared, "zmq_send: %s", zmq_strerror(zmq_errno()));
      status = 1;
      break;
    }
    ++shared.sent;
    record(shared, now_ns() - before);
  }
  zmq_send(push, nullptr, 0, 0);  // end of the stream
  zmq_close(push);                // lingers until every queued message is out
  zmq_ctx_term(context);
  window.end(shared);
  return status;
}

int zeromq_receiver(Shared &shared, int port) {
  void *context = zmq_ctx_new();
  void *pull = zmq_socket(context, ZMQ_PULL);
  if (zmq_connect(pull, endpoint(port).c_str()) != 0) {
    fail(shared, "zmq_connect: %s", zmq_strerror(zmq_errno()));
    return 1;
  }
  auto buffer = std::make_unique<char[]>(message_size);
  const double cpu_start = cpu_seconds_self();
  int status = 0;
  for (;;) {
    const int got = zmq_recv(pull, buffer.get(), message_size, 0);
    if (got < 0) {
      fail(shared, "zmq_recv: %s", zmq_strerror(zmq_errno()));
      status = 1;
      break;
    }
    if (got == 0) break;
    if (shared.messages == 0) shared.first_ns = now_ns();
    ++shared.messages;
    shared.bytes += std::uint64_t(got);
  }
  shared.last_ns = now_ns();
  shared.receiver_cpu = cpu_seconds_self() - cpu_start;
  zmq_close(pull);
  zmq_ctx_term(context);
  return status;
}

}  // namespace mirvo::bench

#else

namespace mirvo::bench {

bool zeromq_available() { return false; }
int zeromq_sender(const Options &, Shared &, int) { return 1; }
int zeromq_receiver(Shared &, int) { return 1; }

}  // namespace mirvo::bench

#endif
