// The producer's message service for the Python package: every message goes
// to the handler the package registers (Python's logging), or to standard
// error while none is registered.
#include <cstdio>
#include <mutex>

#include "mirvotransfer.h"
#include "python_host.h"

namespace {

// Held while a message is handed on, so that the package can unregister its
// handler before the interpreter goes away and know that no call is running.
std::mutex handler_lock;
mirvo_py_message_handler current_handler = nullptr;

}  // namespace

extern "C" MIRVO_PY_EXPORT void mirvo_py_set_message_handler(mirvo_py_message_handler handler) {
  const std::lock_guard<std::mutex> hold(handler_lock);
  current_handler = handler;
}

extern "C" MIRVO_PY_EXPORT int msgDefineMessage(int, int, int level, int, const char *text) {
  if (text == nullptr) text = "";
  const std::lock_guard<std::mutex> hold(handler_lock);
  if (current_handler != nullptr)
    current_handler(level, text);
  else
    std::fprintf(stderr, "[mirvo level %d] %s\n", level, text);
  return 0;
}
