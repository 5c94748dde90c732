#include "leases.h"

#include "config.h"

#ifdef MIRVO_WITH_NATS
#include <chrono>

#include "lease_keeper.h"
#include "nats_config.h"
#include "producer_lease.h"
#include "time_text.h"
#endif

namespace mirvo::service {

#ifdef MIRVO_WITH_NATS
namespace {

using jetstream::LeaseKeeper;
using jetstream::ProducerLease;

LeaseChange change_of(ProducerLease::Change change) {
  switch (change) {
    case ProducerLease::Change::none: return LeaseChange::none;
    case ProducerLease::Change::taken: return LeaseChange::taken;
    case ProducerLease::Change::taken_over: return LeaseChange::taken_over;
    case ProducerLease::Change::lost: return LeaseChange::lost;
    case ProducerLease::Change::released: return LeaseChange::released;
  }
  return LeaseChange::none;
}

LeaseStanding standing_of(const LeaseKeeper::Standing &standing) {
  const auto ago = LeaseKeeper::Clock::now() - standing.since;
  return {standing.held, standing.holder,
          utc_now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(ago).count()};
}

class GroupLeases final : public Leases, public store::RunNumbers {
 public:
  GroupLeases(const jetstream::LeaseSettings &settings, const std::vector<std::string> &producers,
              store::Store &store, Listener listener)
      : store_(store),
        release_after_(
            std::chrono::duration<double>(jetstream::lease_release_after(settings)).count()),
        keeper_(settings, producers,
                [listener = std::move(listener)](const std::string &producer,
                                                 ProducerLease::Change change,
                                                 const LeaseKeeper::Standing &standing) {
                  if (listener) listener(producer, change_of(change), standing_of(standing));
                }) {
    store_.use_run_numbers(this);
  }
  ~GroupLeases() override { store_.use_run_numbers(nullptr); }

  LeaseStanding standing(const std::string &producer) const override {
    return standing_of(keeper_.standing(producer));
  }
  void watch(const std::vector<std::string> &producers) override { keeper_.watch(producers); }
  std::uint64_t takeovers() const override { return keeper_.takeovers(); }
  double release_after_seconds() const override { return release_after_; }

  store::Result<std::uint64_t> take(std::string_view producer, std::uint64_t highest) override {
    const std::string name(producer);
    auto run = keeper_.take_run_number(name, highest);
    if (run) keeper_.set_run(name, run.value());
    return run;
  }

 private:
  store::Store &store_;
  const double release_after_;
  LeaseKeeper keeper_;  // last: its thread calls the listener
};

}  // namespace
#endif

std::unique_ptr<Leases> open_group_leases([[maybe_unused]] const ServiceConfig &config,
                                          [[maybe_unused]] store::Store &store,
                                          [[maybe_unused]] Leases::Listener listener) {
#ifdef MIRVO_WITH_NATS
  const auto settings = lease_settings_of(config.sinks);
  if (!settings) return nullptr;
  // The producers come with the service's first apply (watch).
  return std::make_unique<GroupLeases>(*settings, std::vector<std::string>{}, store,
                                       std::move(listener));
#else
  return nullptr;
#endif
}

}  // namespace mirvo::service
