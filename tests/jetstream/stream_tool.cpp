// Does to the stream what a test needs beyond what a receiving service does:
//   stream_tool make SERVERS REPLICAS MAX_BYTES
//     creates the stream with a byte limit that discards the oldest messages
//   stream_tool copy SERVERS SEQUENCE
//     stores a second copy of the message at SEQUENCE, under an id of its
//     own, as a republish that the stream's deduplication missed would be
#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "message_headers.h"
#include "nats_handles.h"
#include "test_link.h"

namespace js = mirvo::jetstream;

int main(int argc, char **argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (!((command == "make" && argc == 5) || (command == "copy" && argc == 4))) {
    std::fprintf(stderr,
                 "usage: stream_tool make SERVERS REPLICAS MAX_BYTES | copy SERVERS SEQUENCE\n");
    return 2;
  }
  const mirvo::test::TestLink link = mirvo::test::connect_test_link(argv[2]);
  natsStatus status = link.status;
  jsCtx *const raw_context = link.context.get();
  jsErrCode code = static_cast<jsErrCode>(0);
  if (status == NATS_OK && command == "copy") {
    natsMsg *raw_message = nullptr;
    status = js_GetMsg(&raw_message, raw_context, "MIRVO", std::strtoull(argv[3], nullptr, 10),
                       nullptr, &code);
    js::MessageHandle message(raw_message);
    natsMsg *raw_copy = nullptr;
    if (status == NATS_OK && raw_message == nullptr) status = NATS_NOT_FOUND;
    if (status == NATS_OK)
      status = natsMsg_Create(&raw_copy, natsMsg_GetSubject(raw_message), nullptr,
                              natsMsg_GetData(raw_message), natsMsg_GetDataLength(raw_message));
    js::MessageHandle copy(raw_copy);
    const char **keys = nullptr;
    int count = 0;
    if (status == NATS_OK) status = natsMsgHeader_Keys(raw_message, &keys, &count);
    for (int i = 0; status == NATS_OK && i < count; ++i) {
      const char *value = nullptr;
      status = natsMsgHeader_Get(raw_message, keys[i], &value);
      if (status == NATS_OK) status = natsMsgHeader_Set(raw_copy, keys[i], value);
    }
    std::free(static_cast<void *>(keys));
    const char *id = nullptr;
    if (status == NATS_OK && natsMsgHeader_Get(raw_message, "Nats-Msg-Id", &id) == NATS_OK)
      status = natsMsgHeader_Set(raw_copy, "Nats-Msg-Id", (std::string(id) + ".copy").c_str());
    jsPubAck *raw_ack = nullptr;
    if (status == NATS_OK) status = js_PublishMsg(&raw_ack, raw_context, raw_copy, nullptr, &code);
    if (status != NATS_OK) {
      std::printf("no copy: %s (code %d)\n", natsStatus_GetText(status), static_cast<int>(code));
      return 1;
    }
    std::printf("copy stored at %llu\n", static_cast<unsigned long long>(raw_ack->Sequence));
    jsPubAck_Destroy(raw_ack);
    return 0;
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char *subjects[] = {js::kStreamSubjects};
  config.Name = "MIRVO";
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = std::atoi(argv[3]);
  config.MaxBytes = std::atoll(argv[4]);
  config.Discard = js_DiscardOld;
  // A cluster that has just started places no replicated stream until its
  // peers know each other: ask again, for a while.
  jsStreamInfo *raw_info = nullptr;
  for (int attempt = 1; status == NATS_OK; ++attempt) {
    status = js_AddStream(&raw_info, raw_context, &config, nullptr, &code);
    if (status == NATS_OK || code != JSClusterNoPeersErr || attempt == 30) break;
    status = NATS_OK;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  js::StreamInfoHandle info(raw_info);
  if (status != NATS_OK) {
    std::printf("no stream: %s (code %d)\n", natsStatus_GetText(status), static_cast<int>(code));
    return 1;
  }
  std::printf("stream made\n");
  return 0;
}
