#include "command_line.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "arguments.h"
#include "version.h"

namespace mirvo::tools {
namespace {

constexpr int kHelp = -2;  // no option code of a tool is negative
constexpr int kVersionCode = -3;

}  // namespace

std::optional<int> parse_command_line(const CommandLine &line, int argc, char **argv,
                                      const OptionHandler &handle) {
  std::vector<option> table;
  for (const OptionSpec &known : line.options)
    table.push_back(
        {known.name, known.takes_value ? required_argument : no_argument, nullptr, known.code});
  table.push_back({"help", no_argument, nullptr, kHelp});
  table.push_back({"version", no_argument, nullptr, kVersionCode});
  table.push_back({nullptr, 0, nullptr, 0});

  opterr = 0;
  optind = 1;
  for (;;) {
    const int code = getopt_long(argc, argv, ":", table.data(), nullptr);
    if (code == -1) break;
    if (code == kHelp) {
      std::fputs(line.usage, stdout);
      return 0;
    }
    if (code == kVersionCode) {
      std::printf("%s %s\n", line.program, kVersion);
      return 0;
    }
    const auto given = std::find_if(line.options.begin(), line.options.end(),
                                    [code](const OptionSpec &s) { return s.code == code; });
    if (given == line.options.end())
      return report_usage_error(line.program, getopt_error(code, argv[optind - 1]));
    if (const auto error = handle(*given, optarg)) return report_usage_error(line.program, *error);
  }
  if (optind < argc)
    return report_usage_error(line.program, "unexpected argument " + quoted(argv[optind]));
  return std::nullopt;
}

}  // namespace mirvo::tools
