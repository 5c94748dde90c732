#pragma once

#include <vector>

#include "catalog.h"
#include "run_record.h"
#include "store_settings.h"

namespace mirvo::store {

// Closes every run the catalog still has open, as a process that was killed
// left it: `interrupted`, blocks counted from the whole blocks on disk, a
// trailing partial block cut off, the sidecar rewritten; a run without files
// (its blocks kept in the stream) keeps the count its row holds. A run that cannot
// be fixed keeps the reason in its error; returns the runs it closed.
Result<std::vector<RunRecord>> recover_open_runs(const StoreSettings &settings, Catalog &catalog);

}  // namespace mirvo::store
