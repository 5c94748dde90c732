#include "process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mirvo::web {
namespace {

std::optional<std::string> read_text(const char *path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<long long> boot_seconds() {
  const auto text = read_text("/proc/stat");
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  long long value = 0;
  const char *begin = text->data() + at + 7;
  if (std::from_chars(begin, text->data() + text->size(), value).ec != std::errc{})
    return std::nullopt;
  return value;
}

// Entries of /proc/self/fd, less the one the count itself holds open.
std::uint64_t open_descriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count == 0 ? 0 : count - 1;
}

}  // namespace

std::optional<ProcessSnapshot> parse_process_stat(std::string_view stat, long long boot_seconds,
                                                  long ticks_per_second, long page_size) {
  // The command name, in parentheses, may hold spaces and parentheses itself.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  // Fields from the state on: state is field 3, utime 14, stime 15,
  // starttime 22, vsize 23, rss 24.
  std::vector<std::string_view> fields;
  std::size_t i = close + 1;
  while (i < stat.size() && fields.size() < 22) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    const std::size_t end = std::min(stat.find_first_of(" \n", i), stat.size());
    if (end > i) fields.push_back(stat.substr(i, end - i));
    i = end + 1;
  }
  if (fields.size() < 22) return std::nullopt;
  const auto number = [&](int field, std::uint64_t &out) {
    const std::string_view text = fields[static_cast<std::size_t>(field - 3)];
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
  };
  std::uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!number(14, utime) || !number(15, stime) || !number(22, start) || !number(23, vsize))
    return std::nullopt;
  std::int64_t rss_pages = 0;  // signed in the kernel's format
  {
    const std::string_view text = fields[24 - 3];
    if (std::from_chars(text.data(), text.data() + text.size(), rss_pages).ec != std::errc{})
      return std::nullopt;
    rss = rss_pages > 0 ? static_cast<std::uint64_t>(rss_pages) : 0;
  }
  ProcessSnapshot p;
  const auto ticks = static_cast<double>(ticks_per_second);
  p.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  p.start_time_seconds = static_cast<double>(boot_seconds) + static_cast<double>(start) / ticks;
  p.virtual_bytes = vsize;
  p.resident_bytes = rss * static_cast<std::uint64_t>(page_size > 0 ? page_size : 0);
  return p;
}

std::optional<ProcessSnapshot> read_process_figures() {
  const auto stat = read_text("/proc/self/stat");
  const auto boot = boot_seconds();
  if (!stat || !boot) return std::nullopt;
  auto p = parse_process_stat(*stat, *boot, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!p) return std::nullopt;
  p->open_fds = open_descriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    p->max_fds = limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur;
  return p;
}

}  // namespace mirvo::web
