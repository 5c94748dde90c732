#include "service.h"

#include <algorithm>

#include "log.h"

namespace mirvo::service {

void Service::stop(std::vector<std::unique_ptr<Supervisor>> &supervisors) {
  for (auto &supervisor : supervisors) supervisor->request_stop();
  supervisors.clear();  // joins each
}

std::string to_text(const AppliedChanges &changes) {
  std::string text;
  for (const auto &[count, what] : {std::pair{changes.added, "added"},
                                    {changes.removed, "removed"},
                                    {changes.restarted, "restarted"},
                                    {changes.changed, "changed without a restart"},
                                    {changes.unchanged, "unchanged"}}) {
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + what;
  }
  return text;
}

AppliedChanges Service::apply(const std::vector<ProducerConfig> &producers) {
  AppliedChanges changes;
  std::vector<std::unique_ptr<Supervisor>> ending;
  std::vector<const ProducerConfig *> starting;
  {
    std::lock_guard lock(mutex_);
    for (auto it = supervisors_.begin(); it != supervisors_.end();) {
      const auto wanted =
          std::find_if(producers.begin(), producers.end(),
                       [&](const ProducerConfig &p) { return p.name == it->first; });
      const std::string host = it->second->config().host;
      if (wanted != producers.end() && host_key(wanted->host) == host_key(host)) {
        ++(it->second->update(*wanted) ? changes.changed : changes.unchanged);
        ++it;
        continue;
      }
      if (wanted == producers.end()) {
        log_line(Level::notice, it->first + ": removed from the configuration; ending its session",
                 {it->first});
        ++changes.removed;
      } else {
        log_line(Level::notice,
                 it->first + ": host " + host + " -> " + wanted->host + "; restarting its session",
                 {it->first});
        ++changes.restarted;
      }
      ending.push_back(std::move(it->second));
      it = supervisors_.erase(it);
    }
    for (const ProducerConfig &producer : producers)
      if (!supervisors_.contains(producer.name)) starting.push_back(&producer);
  }
  // The others go on meanwhile: only the ones ending wait for their bye.
  stop(ending);
  for (const ProducerConfig *producer : starting) {
    log_line(Level::info, producer->name + ": supervising host " + producer->host,
             {producer->name});
    std::lock_guard lock(mutex_);
    supervisors_.emplace(producer->name,
                         std::make_unique<Supervisor>(*producer, runs_, carries_, leases_));
  }
  // Once every supervisor can hear of its lease: a lease taken before would
  // be taken without a word.
  if (leases_ != nullptr) {
    std::vector<std::string> names;
    for (const ProducerConfig &producer : producers) names.push_back(producer.name);
    leases_->watch(names);
  }
  changes.added = starting.size() - changes.restarted;
  return changes;
}

void Service::stop_all() {
  std::vector<std::unique_ptr<Supervisor>> ending;
  {
    std::lock_guard lock(mutex_);
    for (auto &[name, supervisor] : supervisors_) ending.push_back(std::move(supervisor));
    supervisors_.clear();
  }
  stop(ending);
}

void Service::lease_changed(const std::string &producer, LeaseChange change,
                            const LeaseStanding &standing) {
  std::lock_guard lock(mutex_);
  if (const auto found = supervisors_.find(producer); found != supervisors_.end())
    found->second->lease_changed(change, standing);
}

std::vector<ProducerStatus> Service::statuses() const {
  std::lock_guard lock(mutex_);
  std::vector<ProducerStatus> result;
  for (const auto &[name, supervisor] : supervisors_) result.push_back(supervisor->status());
  return result;
}

}  // namespace mirvo::service
