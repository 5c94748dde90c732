#include "store.h"

#include <cerrno>

namespace mirvo::store {

class Catalog {};

Store::Store(StoreSettings settings, std::shared_ptr<Catalog> catalog)
    : settings_(std::move(settings)), catalog_(std::move(catalog)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(const StoreSettings &) {
  return Status::failure(ENOSYS, "the run store is not built yet");
}

Result<std::unique_ptr<RunWriter>> Store::begin_run(std::string_view, std::string_view) {
  return Status::failure(ENOSYS, "the run store is not built yet");
}

Result<std::vector<RunRecord>> Store::runs(std::string_view) const {
  return Status::failure(ENOSYS, "the run store is not built yet");
}

const StoreSettings &Store::settings() const { return settings_; }

Result<std::vector<RunRecord>> read_catalog(const std::filesystem::path &, std::string_view) {
  return Status::failure(ENOSYS, "the run store is not built yet");
}

}  // namespace mirvo::store
