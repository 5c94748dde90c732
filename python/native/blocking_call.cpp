// A worker thread per Python object that makes the library calls which may
// block for long. The interpreter's thread waits for each call in short
// slices, so a Ctrl-C reaches Python code between them. Signals are blocked
// on the worker: they belong to the interpreter's main thread.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "mirvoreceive.h"
#include "mirvotransfer.h"
#include "python_host.h"

struct mirvo_py_worker {
  std::mutex mutex;
  std::condition_variable changed;
  bool posted = false;    // a call waits for the worker or runs
  bool quitting = false;  // mirvo_py_worker_free was called
  mirvo_rx *close_after = nullptr;
  int kind = 0;
  void *a = nullptr, *b = nullptr;
  long n = 0;
  int result = 0;
  std::thread thread;
};

namespace {

int run_call(const mirvo_py_worker &call) {
  switch (call.kind) {
    case MIRVO_PY_TX_DATA:
      return MIRVOtransferTxData(static_cast<char *>(call.a), 0, static_cast<int>(call.n));
    case MIRVO_PY_RX_QUERY_ADDRESS:
      return mirvo_rx_query_address(static_cast<mirvo_rx *>(call.a), static_cast<char *>(call.b),
                                    static_cast<size_t>(call.n));
    case MIRVO_PY_RX_CONNECT: return mirvo_rx_connect(static_cast<mirvo_rx *>(call.a));
    case MIRVO_PY_RX_START: return mirvo_rx_start(static_cast<mirvo_rx *>(call.a));
    case MIRVO_PY_RX_RECEIVE:
      return mirvo_rx_receive(static_cast<mirvo_rx *>(call.a), call.b, static_cast<size_t>(call.n),
                              nullptr);
    case MIRVO_PY_RX_BYE:
      return mirvo_rx_bye(static_cast<mirvo_rx *>(call.a), static_cast<uint64_t *>(call.b));
    default: return -1;
  }
}

void serve(mirvo_py_worker *worker) {
  std::unique_lock<std::mutex> hold(worker->mutex);
  for (;;) {
    worker->changed.wait(hold, [worker] { return worker->posted || worker->quitting; });
    if (!worker->posted) break;
    hold.unlock();
    const int result = run_call(*worker);
    hold.lock();
    worker->result = result;
    worker->posted = false;
    worker->changed.notify_all();
  }
  // The owner is gone: the receiver's handle, if it left one, is closed only
  // now that no call uses it.
  mirvo_rx *close_after = worker->close_after;
  hold.unlock();
  mirvo_rx_close(close_after);
  delete worker;
}

}  // namespace

extern "C" {

MIRVO_PY_EXPORT mirvo_py_worker *mirvo_py_worker_new(void) {
  auto *worker = new (std::nothrow) mirvo_py_worker;
  if (worker == nullptr) return nullptr;
  // The thread starts with every asynchronous signal blocked, as it
  // inherits the mask; faults are raised by the faulting thread itself and
  // must stay deliverable.
  sigset_t all, previous;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    worker->thread = std::thread(serve, worker);
    worker->thread.detach();
  } catch (...) {
    delete worker;
    worker = nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return worker;
}

MIRVO_PY_EXPORT int mirvo_py_worker_start(mirvo_py_worker *worker, int kind, void *a, void *b,
                                          long n) {
  const std::lock_guard<std::mutex> hold(worker->mutex);
  if (worker->posted) return -1;
  worker->kind = kind;
  worker->a = a;
  worker->b = b;
  worker->n = n;
  worker->posted = true;
  worker->changed.notify_all();
  return 0;
}

MIRVO_PY_EXPORT int mirvo_py_worker_wait(mirvo_py_worker *worker, int slice_ms, int *result) {
  std::unique_lock<std::mutex> hold(worker->mutex);
  if (!worker->changed.wait_for(hold, std::chrono::milliseconds(slice_ms),
                                [worker] { return !worker->posted; }))
    return 0;
  if (result != nullptr) *result = worker->result;
  return 1;
}

MIRVO_PY_EXPORT void mirvo_py_worker_free(mirvo_py_worker *worker, mirvo_rx *close_after) {
  if (worker == nullptr) {
    mirvo_rx_close(close_after);
    return;
  }
  const std::lock_guard<std::mutex> hold(worker->mutex);
  worker->close_after = close_after;
  worker->quitting = true;
  worker->changed.notify_all();
}

}  // extern "C"
