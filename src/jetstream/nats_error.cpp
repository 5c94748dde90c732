#include <string>

#include "nats_handles.h"

namespace mirvo::jetstream {

std::string nats_error_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char *detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && text != detail) text += ": " + std::string(detail);
  return text;
}

}  // namespace mirvo::jetstream
