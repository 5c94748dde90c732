// Creates the stream as a receiving service would, with a byte limit that
// discards the oldest messages, before anything is published into it.
//   stream_maker SERVERS REPLICAS MAX_BYTES
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "message_headers.h"
#include "nats_handles.h"

namespace js = mirvo::jetstream;

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: stream_maker SERVERS REPLICAS MAX_BYTES\n");
    return 2;
  }
  std::vector<std::string> urls;
  std::istringstream servers(argv[1]);
  for (std::string url; std::getline(servers, url, ',');) urls.push_back(url);
  std::vector<const char *> url_texts;
  for (const auto &url : urls) url_texts.push_back(url.c_str());
  natsOptions *raw_options = nullptr;
  natsStatus status = natsOptions_Create(&raw_options);
  js::OptionsHandle options(raw_options);
  if (status == NATS_OK)
    status = natsOptions_SetServers(raw_options, url_texts.data(), static_cast<int>(urls.size()));
  natsConnection *raw_connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&raw_connection, raw_options);
  js::ConnectionHandle connection(raw_connection);
  jsCtx *raw_context = nullptr;
  if (status == NATS_OK) status = natsConnection_JetStream(&raw_context, raw_connection, nullptr);
  js::ContextHandle context(raw_context);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char *subjects[] = {js::kStreamSubjects};
  config.Name = "MIRVO";
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = std::atoi(argv[2]);
  config.MaxBytes = std::atoll(argv[3]);
  config.Discard = js_DiscardOld;
  jsStreamInfo *raw_info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (status == NATS_OK) status = js_AddStream(&raw_info, raw_context, &config, nullptr, &code);
  js::StreamInfoHandle info(raw_info);
  if (status != NATS_OK) {
    std::printf("no stream: %s (code %d)\n", natsStatus_GetText(status), static_cast<int>(code));
    return 1;
  }
  std::printf("stream made\n");
  return 0;
}
