// The handle's options: one row each, read by mirvo_rx_set_option.
#include "options.h"

#include <climits>
#include <cstring>
#include <string>

#include "receiver.h"

namespace mirvo::rx {
namespace {

struct Option {
  const char *name;
  const char *unit;  // for the failure text: "takes milliseconds from 0 to ..."
  std::int64_t least;
  std::int64_t most;
  void (*apply)(Receiver &, int);
};

constexpr Option kOptions[] = {
    {MIRVO_RX_OPT_TIMEOUT, "milliseconds", 0, INT_MAX,
     [](Receiver &receiver, int value) { receiver.set_timeout(value); }},
    {MIRVO_RX_OPT_RECEIVE_BUFFER, "bytes", 0, INT_MAX,
     [](Receiver &receiver, int value) { receiver.set_receive_buffer(value); }},
};

// The setters hand an int to the receiver.
static_assert([] {
  for (const Option &option : kOptions)
    if (option.least < INT_MIN || option.most > INT_MAX) return false;
  return true;
}());

std::string names() {
  std::string text;
  for (const Option &option : kOptions) {
    if (!text.empty()) text += ", ";
    text += option.name;
  }
  return text;
}

}  // namespace

Outcome set_option(Receiver &receiver, const char *name, std::int64_t value) {
  if (name == nullptr)
    return failure(MIRVO_RX_ERR_ARGS, "no option name (options: " + names() + ")");
  for (const Option &option : kOptions) {
    if (std::strcmp(option.name, name) != 0) continue;
    if (value < option.least || value > option.most)
      return failure(MIRVO_RX_ERR_ARGS, std::string("option ") + name + " takes " + option.unit +
                                            " from " + std::to_string(option.least) + " to " +
                                            std::to_string(option.most) + ", not " +
                                            std::to_string(value));
    option.apply(receiver, static_cast<int>(value));
    return success();
  }
  return failure(MIRVO_RX_ERR_ARGS,
                 "no option \"" + std::string(name) + "\" (options: " + names() + ")");
}

}  // namespace mirvo::rx
