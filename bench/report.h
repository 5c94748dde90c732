#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench.h"

namespace mirvo::bench {

// The key of one case in one shape, in the sample and error maps.
std::string run_key(const Shape &shape, const CaseSpec &bench_case);

// Medians over the rounds of one case in one shape.
struct Summary {
  const Shape *shape = nullptr;
  const CaseSpec *bench_case = nullptr;
  int rounds = 0;
  double messages_per_s = 0, mib_per_s = 0, mib_min = 0, mib_max = 0;
  double cpu_per_gib = 0, whole_cpu_per_gib = 0;
  double sender_us_per_block = 0, sender_core_share = 0;
  double call_median_us = -1, call_p99_us = -1;
  double idle_cpu_per_s = -1;
  int sndbuf = 0, rcvbuf = 0;
  std::uint64_t bad_messages = 0;
};

struct Ratio {
  std::string name, numerator, denominator, metric;  // numerator, denominator: run keys
  double value;                                      // of the medians
  double per_round;  // median of the ratios within each round; -1 without a common round
};

struct Target {
  std::string name;
  double value, limit;
  bool at_most;         // value <= limit, else value >= limit
  bool checked = true;  // false: printed, but --check-targets does not count it
  bool met() const { return at_most ? value <= limit : value >= limit; }
};

class Report {
 public:
  Report(const Options &options, const std::vector<Shape> &shapes,
         const std::vector<std::pair<const CaseSpec *, std::string>> &skipped,
         const std::map<std::string, std::vector<Sample>> &samples,
         const std::map<std::string, std::vector<std::string>> &errors);

  void print(std::FILE *out) const;
  bool write_json(const std::string &path) const;
  // One line per case for gnuplot: index, "id", median, min, max MiB/s, kind.
  bool write_plot_data(const std::string &path) const;
  bool targets_met() const;

 private:
  const Summary *find(const Shape &shape, const std::string &id) const;
  void add_ratio(const Shape &shape, const std::string &name, const std::string &numerator,
                 const std::string &denominator, const std::string &metric);
  void add_flat_ratios(const Shape &shape);
  void add_one_cpu_ratios(const Shape &shape);
  void add_churn_ratios(const Shape &shape);
  void add_paced_ratios(const Shape &shape);
  void add_targets(const Shape &shape);
  void print_table(std::FILE *out, const Shape &shape) const;

  const Options &options_;
  const std::vector<Shape> &shapes_;
  std::vector<Summary> summaries_;
  std::vector<std::pair<const CaseSpec *, std::string>> skipped_;
  std::map<std::string, std::vector<Sample>> samples_;
  std::map<std::string, std::vector<std::string>> errors_;
  std::vector<Ratio> ratios_;
  std::vector<Target> targets_;
};

}  // namespace mirvo::bench
