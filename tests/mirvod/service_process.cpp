#include "service_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "block_stamp.h"
#include "hdf5_file_reader.h"
#include "store.h"
#include "temp_file.h"

namespace mirvo::test {

std::string service_config(const std::filesystem::path &data_dir,
                           const std::vector<ProducerEntry> &producers,
                           const std::string &storage_extra) {
  std::string text = "data_dir = \"" + data_dir.string() + "\"\n" + storage_extra + "\n";
  for (const ProducerEntry &p : producers) {
    text += "[[producer]]\nname = \"" + p.name + "\"\nhost = \"" + p.host + "\"\n";
    text += std::string("verify = \"") + (p.verify ? "stamps" : "none") + "\"\n";
    text += "timeout = " + std::to_string(p.timeout) + "\n\n";
  }
  return text;
}

void write_file(const std::filesystem::path &path, const std::string &text) {
  // Written aside and renamed, so that a reload never reads half a file.
  const std::filesystem::path aside = path.string() + ".new";
  std::ofstream(aside, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(aside, path);
}

ServiceProcess::ServiceProcess(const std::filesystem::path &config)
    : process_([path = config.string()] {
        ::execl(MIRVOD_PROGRAM, "mirvod", "--config", path.c_str(), nullptr);
        return 127;
      }) {}

CommandRun run_mirvod(const std::vector<std::string> &args, Millis limit) {
  HostProcess process([&] {
    std::vector<char *> argv{const_cast<char *>("mirvod")};
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(MIRVOD_PROGRAM, argv.data());
    return 127;
  });
  const auto status = process.wait_exit(limit);
  return {status.value_or(-1), process.out(), process.err()};
}

std::vector<store::RunRecord> catalog(const std::filesystem::path &data_dir,
                                      const std::string &producer) {
  auto runs = store::read_catalog(data_dir, producer);
  if (!runs) {
    ADD_FAILURE() << "cannot read the catalog of " << data_dir << ": " << runs.error();
    return {};
  }
  return std::move(runs.value());
}

RunContents read_run(const std::filesystem::path &data_dir, const std::string &producer,
                     std::uint64_t run) {
  RunContents contents;
  // run-N.dat, then run-N.1.dat, run-N.2.dat, ... in any date folder.
  std::map<int, std::filesystem::path> files;
  const std::string stem = "run-" + std::to_string(run);
  std::error_code error;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(data_dir / producer, error)) {
    const std::string name = entry.path().filename().string();
    if (name == stem + ".dat") files[0] = entry.path();
    if (name.starts_with(stem + ".") && name.ends_with(".dat") && name != stem + ".dat") {
      const std::string middle = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
      if (!middle.empty() && std::all_of(middle.begin(), middle.end(), ::isdigit))
        files[std::stoi(middle)] = entry.path();
    }
  }
  std::vector<unsigned char> block(tools::kStampedPayloadSize);
  const auto check = [&](const std::string &where) {
    const auto stamp = tools::check_block(block.data());
    if (contents.blocks == 0) contents.first = stamp.sequence;
    if (contents.in_order &&
        (!stamp.intact || stamp.sequence != contents.first + contents.blocks)) {
      contents.in_order = false;
      contents.problem = where + ": block " + std::to_string(contents.blocks) +
                         (stamp.intact ? " has sequence " + std::to_string(stamp.sequence)
                                       : std::string(" is damaged"));
    }
    ++contents.blocks;
  };
  if (files.empty()) {
    // An HDF5 run: its one file's rows.
    std::filesystem::path h5;
    for (const auto &entry :
         std::filesystem::recursive_directory_iterator(data_dir / producer, error))
      if (entry.path().filename() == stem + ".h5") h5 = entry.path();
    const store::test::Hdf5FileReader file(h5);
    if (h5.empty() || !file.opened()) {
      contents.problem = "no readable file for run " + std::to_string(run) + " of " + producer;
      contents.whole = false;
      return contents;
    }
    const std::uint64_t rows = file.rows("blocks").value_or(0);
    if (file.rows("arrival_ns") != rows) {
      contents.whole = false;
      contents.problem = h5.string() + ": the datasets' rows differ";
    }
    for (std::uint64_t row = 0; row < rows; ++row) {
      const std::vector<std::byte> bytes = file.block(row);
      if (bytes.size() != block.size()) {
        contents.whole = false;
        contents.problem = h5.string() + ": row " + std::to_string(row) + " cannot be read";
        break;
      }
      std::memcpy(block.data(), bytes.data(), block.size());
      check(h5.string());
    }
    return contents;
  }
  for (const auto &[index, path] : files) {
    std::ifstream file(path, std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    if (size % block.size() != 0) {
      contents.whole = false;
      contents.problem =
          path.string() + " holds " + std::to_string(size) + " bytes, not whole blocks";
    }
    while (file.read(reinterpret_cast<char *>(block.data()),
                     static_cast<std::streamsize>(block.size())))
      check(path.string());
  }
  return contents;
}

}  // namespace mirvo::test
