#include "lease_bucket.h"

#include <cerrno>
#include <vector>

namespace mirvo::jetstream {

using store::Result;
using store::Status;

namespace {

struct EntryDeleter {
  void operator()(kvEntry *entry) const { kvEntry_Destroy(entry); }
};
using EntryHandle = std::unique_ptr<kvEntry, EntryDeleter>;

constexpr int kReconnectWaitMs = 250;
constexpr int kPingIntervalMs = 1000;
constexpr int kMaxPingsOut = 2;

}  // namespace

std::string lease_settings_problem(const LeaseSettings &settings) {
  if (settings.servers.empty()) return "no servers given";
  if (settings.group.empty() || settings.group.size() > 64) return "group must be 1-64 characters";
  for (const char c : settings.group)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return "group \"" + settings.group + "\" may hold only letters, digits, '_' and '-'";
  if (settings.member.empty() || settings.member.size() > 64)
    return "member must be 1-64 characters";
  for (const char c : settings.member)
    if (c < '!' || c > '~') return "member may hold only printable characters without spaces";
  if (settings.renew.count() <= 0) return "lease_renew must be above 0";
  if (settings.timeout < 2 * settings.renew)
    return "lease_timeout must be at least twice lease_renew";
  return {};
}

std::string lease_key(std::string_view kind, std::string_view producer) {
  std::string key(kind);
  key += '.';
  for (const char c : producer) {
    if (c == '.')
      key += "=2e";
    else
      key += c;
  }
  return key;
}

std::string lease_bucket_name(const std::string &group) { return "mirvo_lease_" + group; }

Result<std::unique_ptr<LeaseBucket>> LeaseBucket::open(const LeaseSettings &settings,
                                                       std::chrono::milliseconds request_wait) {
  if (const std::string problem = lease_settings_problem(settings); !problem.empty())
    return Status::failure(EINVAL, "lease: " + problem);
  std::unique_ptr<LeaseBucket> bucket(new LeaseBucket());
  natsOptions *raw_options = nullptr;
  natsStatus status = natsOptions_Create(&raw_options);
  bucket->options_.reset(raw_options);
  std::vector<const char *> servers;
  for (const auto &server : settings.servers) servers.push_back(server.c_str());
  natsOptions *options = bucket->options_.get();
  if (status == NATS_OK)
    status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (status == NATS_OK) status = natsOptions_SetName(options, "mirvo-lease");
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, kReconnectWaitMs);
  if (status == NATS_OK) status = natsOptions_SetPingInterval(options, kPingIntervalMs);
  if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(options, kMaxPingsOut);
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, request_wait.count());
  if (status != NATS_OK)
    return Status::failure(EINVAL, "lease: client options refused: " + nats_error_text(status));
  natsConnection *raw_connection = nullptr;
  status = natsConnection_Connect(&raw_connection, options);
  bucket->connection_.reset(raw_connection);
  if (status != NATS_OK)
    return Status::failure(ECONNREFUSED, "lease: cannot connect: " + nats_error_text(status));

  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = request_wait.count();
  jsCtx *raw_context = nullptr;
  status = natsConnection_JetStream(&raw_context, bucket->connection_.get(), &js_options);
  bucket->context_.reset(raw_context);
  if (status != NATS_OK)
    return Status::failure(EIO, "lease: no JetStream context: " + nats_error_text(status));
  const std::string name = lease_bucket_name(settings.group);
  status = js_KeyValue(&bucket->store_, bucket->context_.get(), name.c_str());
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name.c_str();
    config.Description = "which service of the group reads each producer";
    config.History = 1;
    config.Replicas = settings.replicas;
    status = js_CreateKeyValue(&bucket->store_, bucket->context_.get(), &config);
  }
  if (status != NATS_OK)
    return Status::failure(EIO,
                           "lease: cannot open bucket " + name + ": " + nats_error_text(status));
  return bucket;
}

LeaseBucket::~LeaseBucket() {
  if (store_ != nullptr) kvStore_Destroy(store_);
}

LeaseBucket::Entry LeaseBucket::get(const std::string &key) {
  kvEntry *raw = nullptr;
  const natsStatus status = kvStore_Get(&raw, store_, key.c_str());
  EntryHandle entry(raw);
  Entry result;
  if (status == NATS_NOT_FOUND) {
    result.state = Entry::State::absent;
  } else if (status != NATS_OK) {
    result.why = nats_error_text(status);
  } else {
    result.state = Entry::State::found;
    result.revision = kvEntry_Revision(entry.get());
    const void *bytes = kvEntry_Value(entry.get());
    const int length = kvEntry_ValueLen(entry.get());
    if (bytes != nullptr && length > 0)
      result.value.assign(static_cast<const char *>(bytes), static_cast<std::size_t>(length));
  }
  return result;
}

LeaseBucket::Write LeaseBucket::create(const std::string &key, const std::string &value) {
  Write write;
  const natsStatus status = kvStore_Create(&write.revision, store_, key.c_str(), value.data(),
                                           static_cast<int>(value.size()));
  if (status != NATS_OK) write = {0, nats_error_text(status)};
  return write;
}

LeaseBucket::Write LeaseBucket::update(const std::string &key, const std::string &value,
                                       std::uint64_t last) {
  Write write;
  const natsStatus status = kvStore_Update(&write.revision, store_, key.c_str(), value.data(),
                                           static_cast<int>(value.size()), last);
  if (status != NATS_OK) write = {0, nats_error_text(status)};
  return write;
}

}  // namespace mirvo::jetstream
