#pragma once

#include <cstdint>

#include "outcome.h"

namespace mirvo::rx {

class Receiver;

// Sets the option `name` (a MIRVO_RX_OPT_* text) to `value`; an unknown
// name or a value out of the option's range is MIRVO_RX_ERR_ARGS and
// changes nothing.
Outcome set_option(Receiver &receiver, const char *name, std::int64_t value);

}  // namespace mirvo::rx
