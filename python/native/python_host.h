#pragma once

// The native part of the Python package: the producer's two host routines
// (msgDefineMessage, signal_block; see mirvotransfer.h), the registration
// of the Python handler that receives the messages, and the worker that
// makes blocking library calls while Python waits in short slices. The package loads this
// library, which brings the transfer libraries in as its dependencies, so
// that their references to the host routines resolve here.

#define MIRVO_PY_EXPORT __attribute__((visibility("default")))

extern "C" {

// level and text as msgDefineMessage receives them; text is valid only
// during the call. Called from any thread, one call at a time.
typedef void (*mirvo_py_message_handler)(int level, const char *text);

// Replaces the handler (NULL: messages go to standard error). Returns once no
// call of the previous handler is running.
MIRVO_PY_EXPORT void mirvo_py_set_message_handler(mirvo_py_message_handler handler);

// The calls a worker makes: a, b and n are their arguments, in order
// (MIRVOtransferTxData(a, 0, n); mirvo_rx_receive(a, b, n, NULL); ...).
enum {
  MIRVO_PY_TX_DATA = 1,
  MIRVO_PY_RX_QUERY_ADDRESS = 2,
  MIRVO_PY_RX_CONNECT = 3,
  MIRVO_PY_RX_START = 4,
  MIRVO_PY_RX_RECEIVE = 5,
  MIRVO_PY_RX_BYE = 6,
};

typedef struct mirvo_py_worker mirvo_py_worker;
typedef struct mirvo_rx mirvo_rx;

// A worker with a thread of its own; NULL when none can be made.
MIRVO_PY_EXPORT mirvo_py_worker *mirvo_py_worker_new(void);
// Posts one call; -1 while the last one still runs. Whatever a and b point
// to must stay valid until the call is over.
MIRVO_PY_EXPORT int mirvo_py_worker_start(mirvo_py_worker *worker, int kind, void *a, void *b,
                                          long n);
// Waits at most slice_ms for the posted call: 1 and its result in *result
// when it is over (or none was posted), 0 when it still runs.
MIRVO_PY_EXPORT int mirvo_py_worker_wait(mirvo_py_worker *worker, int slice_ms, int *result);
// Lets the worker go once its call is over, and closes close_after (a
// receiver handle, or NULL) then: the caller need not wait for a call it
// gave up on. Returns at once.
MIRVO_PY_EXPORT void mirvo_py_worker_free(mirvo_py_worker *worker, mirvo_rx *close_after);
}
