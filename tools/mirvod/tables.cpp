#include "tables.h"

#include <algorithm>

#include "time_text.h"

namespace mirvo::service {

std::string aligned(const std::vector<std::vector<std::string>> &rows) {
  std::vector<std::size_t> widths;
  for (const auto &row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto &row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

std::string runs_table(const std::vector<store::RunRecord> &runs) {
  std::vector<std::vector<std::string>> rows{{"PRODUCER", "RUN", "STARTED", "ENDED", "BLOCKS",
                                              "BYTES", "END", "FILES", "LOST", "DUPLICATED",
                                              "REORDERED", "CORRUPT", "ERROR"}};
  for (const store::RunRecord &run : runs) {
    rows.push_back({run.producer, std::to_string(run.run), iso_time(run.started_ns),
                    run.ended_ns ? iso_time(*run.ended_ns) : "-", std::to_string(run.blocks),
                    std::to_string(run.bytes),
                    run.end_reason ? std::string(store::to_text(*run.end_reason)) : "open",
                    std::to_string(run.files), std::to_string(run.counts.lost),
                    std::to_string(run.counts.duplicated), std::to_string(run.counts.reordered),
                    std::to_string(run.counts.corrupt), run.error});
  }
  return aligned(rows);
}

std::string status_table(const std::vector<ProducerStatus> &producers) {
  std::vector<std::vector<std::string>> rows{{"PRODUCER", "HOST", "STATE", "SINCE", "RUN",
                                              "RUN BLOCKS", "RUNS", "BLOCKS", "LAST PROBLEM"}};
  for (const ProducerStatus &p : producers) {
    rows.push_back({p.name, p.host, std::string(to_text(p.state)), iso_time(p.since_ns),
                    p.run == 0 ? "-" : std::to_string(p.run), std::to_string(p.run_blocks),
                    std::to_string(p.sessions), std::to_string(p.blocks),
                    p.state == ProducerState::standby && p.lease && !p.lease->holder.empty()
                        ? "held by " + p.lease->holder
                        : p.last_error});
  }
  return aligned(rows);
}

}  // namespace mirvo::service
