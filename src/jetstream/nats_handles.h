#pragma once

// Owners of libnats objects: each destroys its object when it goes.

#include <nats/nats.h>

#include <memory>
#include <string>

namespace mirvo::jetstream {

struct NatsDeleter {
  void operator()(natsOptions *options) const { natsOptions_Destroy(options); }
  void operator()(natsConnection *connection) const { natsConnection_Destroy(connection); }
  void operator()(jsCtx *context) const { jsCtx_Destroy(context); }
  void operator()(natsMsg *message) const { natsMsg_Destroy(message); }
  void operator()(natsSubscription *subscription) const { natsSubscription_Destroy(subscription); }
  void operator()(jsStreamInfo *info) const { jsStreamInfo_Destroy(info); }
  void operator()(jsConsumerInfo *info) const { jsConsumerInfo_Destroy(info); }
};

using OptionsHandle = std::unique_ptr<natsOptions, NatsDeleter>;
using ConnectionHandle = std::unique_ptr<natsConnection, NatsDeleter>;
using ContextHandle = std::unique_ptr<jsCtx, NatsDeleter>;
using MessageHandle = std::unique_ptr<natsMsg, NatsDeleter>;
using SubscriptionHandle = std::unique_ptr<natsSubscription, NatsDeleter>;
using StreamInfoHandle = std::unique_ptr<jsStreamInfo, NatsDeleter>;
using ConsumerInfoHandle = std::unique_ptr<jsConsumerInfo, NatsDeleter>;

// "nats: <status text>: <last error>", for messages.
std::string nats_error_text(natsStatus status);

}  // namespace mirvo::jetstream
