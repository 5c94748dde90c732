// Leaves a durable consumer as if the stream had passed over some blocks: it
// creates the consumer as mirvo-consume does, takes every message, and
// acknowledges only the blocks with an index in [FROM, TO): the others come
// again once the consumer's acknowledgement wait (5 s) has passed, and those
// blocks never do.
//   skip_driver SERVERS DURABLE MESSAGES FROM TO
// MESSAGES is how many messages the stream holds for the consumer. Exit
// status 0 when all of them came and the chosen blocks were acknowledged.
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "message_headers.h"
#include "nats_handles.h"
#include "test_link.h"

namespace js = mirvo::jetstream;

int main(int argc, char **argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: skip_driver SERVERS DURABLE MESSAGES FROM TO\n");
    return 2;
  }
  const int messages = std::atoi(argv[3]);
  const uint64_t from = std::strtoull(argv[4], nullptr, 10),
                 to = std::strtoull(argv[5], nullptr, 10);

  const mirvo::test::TestLink link = mirvo::test::connect_test_link(argv[1]);
  natsStatus status = link.status;
  jsCtx *const raw_context = link.context.get();
  // The same settings as mirvo-consume's, so that it binds to this consumer.
  jsSubOptions sub_options;
  jsSubOptions_Init(&sub_options);
  sub_options.Stream = "MIRVO";
  sub_options.Config.DeliverPolicy = js_DeliverAll;
  sub_options.Config.AckPolicy = js_AckExplicit;
  sub_options.Config.AckWait = 5'000'000'000;
  natsSubscription *raw_subscription = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (status == NATS_OK)
    status = js_PullSubscribe(&raw_subscription, raw_context, js::kStreamSubjects, argv[2], nullptr,
                              &sub_options, &code);
  js::SubscriptionHandle subscription(raw_subscription);
  if (status != NATS_OK) {
    std::printf("no consumer: %s\n", natsStatus_GetText(status));
    return 1;
  }
  int taken = 0, acknowledged = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (taken < messages && std::chrono::steady_clock::now() < deadline) {
    natsMsgList list{};
    if (natsSubscription_Fetch(&list, subscription.get(), messages - taken, 500, &code) !=
        NATS_OK) {
      natsMsgList_Destroy(&list);
      continue;
    }
    for (int i = 0; i < list.Count; ++i) {
      ++taken;
      const char *index_text = nullptr;
      if (natsMsgHeader_Get(list.Msgs[i], js::kIndexHeader, &index_text) != NATS_OK) continue;
      const auto index = js::parse_number(index_text);
      if (index && *index >= from && *index < to &&
          natsMsg_AckSync(list.Msgs[i], nullptr, nullptr) == NATS_OK)
        ++acknowledged;
    }
    natsMsgList_Destroy(&list);
  }
  std::printf("took %d, acknowledged %d\n", taken, acknowledged);
  return taken == messages && static_cast<uint64_t>(acknowledged) == to - from ? 0 : 1;
}
