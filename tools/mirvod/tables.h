#pragma once

#include <string>
#include <vector>

#include "producer_state.h"
#include "run_record.h"

namespace mirvo::service {

// Rows of text in aligned columns, the first row the heading.
std::string aligned(const std::vector<std::vector<std::string>> &rows);

// What --runs prints: one line per run of the catalog.
std::string runs_table(const std::vector<store::RunRecord> &runs);

// What --status prints: one line per producer.
std::string status_table(const std::vector<ProducerStatus> &producers);

}  // namespace mirvo::service
