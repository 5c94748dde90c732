#pragma once

#include <nats/nats.h>

#include <string>

#include "nats_handles.h"

namespace mirvo::test {

// A connection and a JetStream context for the test tools, owned together.
struct TestLink {
  jetstream::OptionsHandle options;
  jetstream::ConnectionHandle connection;
  jetstream::ContextHandle context;
  natsStatus status = NATS_OK;  // of the first step that failed
};

// `servers`: comma-separated URLs.
TestLink connect_test_link(const std::string &servers);

}  // namespace mirvo::test
