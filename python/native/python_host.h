#pragma once

// The native part of the Python package: the producer's two host routines
// (msgDefineMessage, signal_block; see mirvotransfer.h) and the registration
// of the Python handler that receives the messages. The package loads this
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
}
