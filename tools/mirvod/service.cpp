#include "service.h"

#include <algorithm>

#include "log.h"

namespace mirvo::service {

void Service::stop(std::vector<std::unique_ptr<Supervisor>> &supervisors) {
  for (auto &supervisor : supervisors) supervisor->request_stop();
  supervisors.clear();  // joins each
}

void Service::apply(const std::vector<ProducerConfig> &producers) {
  std::vector<std::unique_ptr<Supervisor>> ending;
  std::vector<const ProducerConfig *> starting;
  {
    std::lock_guard lock(mutex_);
    for (auto it = supervisors_.begin(); it != supervisors_.end();) {
      const auto wanted =
          std::find_if(producers.begin(), producers.end(),
                       [&](const ProducerConfig &p) { return p.name == it->first; });
      if (wanted != producers.end() && *wanted == it->second->config()) {
        ++it;
        continue;
      }
      log_line(it->first + (wanted == producers.end()
                                ? ": removed from the configuration; ending its session"
                                : ": changed in the configuration; restarting"));
      ending.push_back(std::move(it->second));
      it = supervisors_.erase(it);
    }
    for (const ProducerConfig &producer : producers)
      if (!supervisors_.contains(producer.name)) starting.push_back(&producer);
  }
  // The others go on meanwhile: only the ones ending wait for their bye.
  stop(ending);
  for (const ProducerConfig *producer : starting) {
    log_line(producer->name + ": supervising host " + producer->host);
    auto supervisor = std::make_unique<Supervisor>(*producer, runs_, carries_);
    std::lock_guard lock(mutex_);
    supervisors_.emplace(producer->name, std::move(supervisor));
  }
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

std::vector<ProducerStatus> Service::statuses() const {
  std::lock_guard lock(mutex_);
  std::vector<ProducerStatus> result;
  for (const auto &[name, supervisor] : supervisors_) result.push_back(supervisor->status());
  return result;
}

}  // namespace mirvo::service
