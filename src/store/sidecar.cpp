#include "sidecar.h"

#include <unistd.h>

#include "disk_io.h"
#include "json_text.h"
#include "run_files.h"
#include "run_metadata.h"
#include "run_writer.h"
#include "utc_time.h"

namespace mirvo::store {

namespace {
class JsonObject {
 public:
  JsonObject &raw(std::string_view key, std::string_view json) {
    text_ += first_ ? "{\n  " : ",\n  ";
    first_ = false;
    text_.append(json_string(key)).append(": ").append(json);
    return *this;
  }
  JsonObject &text(std::string_view key, std::string_view value) {
    return raw(key, json_string(value));
  }
  JsonObject &number(std::string_view key, uint64_t value) {
    return raw(key, std::to_string(value));
  }
  JsonObject &number(std::string_view key, int64_t value) {
    return raw(key, std::to_string(value));
  }
  std::string done() { return text_ + "\n}\n"; }

 private:
  std::string text_;
  bool first_ = true;
};
}  // namespace

std::string sidecar_text(const RunRecord &r, Format format) {
  std::string files = "[";
  for (uint32_t i = 0; i < r.files; ++i)
    files += (i ? ", " : "") + json_string(run_file_name(format, r.run, i));
  files += "]";
  JsonObject json;
  json.text("producer", r.producer)
      .text("address", r.address)
      .text("address_hex", hex_text(r.address))
      .number("run", r.run)
      .text("format", format_text(format))
      .number("block_bytes", static_cast<uint64_t>(kPayloadSize))
      .text("started", iso_utc(r.started_ns))
      .number("started_ns", r.started_ns);
  if (r.ended_ns)
    json.text("ended", iso_utc(*r.ended_ns)).number("ended_ns", *r.ended_ns);
  else
    json.raw("ended", "null").raw("ended_ns", "null");
  json.number("blocks", r.blocks).number("bytes", r.bytes);
  if (r.end_reason)
    json.text("end_reason", to_text(*r.end_reason));
  else
    json.raw("end_reason", "null");
  return json.number("files", static_cast<uint64_t>(r.files))
      .raw("data_files", files)
      .number("lost", r.counts.lost)
      .number("duplicated", r.counts.duplicated)
      .number("reordered", r.counts.reordered)
      .number("corrupt", r.counts.corrupt)
      .text("error", r.error)
      .raw("metadata", metadata_json(r.metadata))
      .done();
}

Status write_sidecar(const std::filesystem::path &directory, const RunRecord &run, Format format) {
  return replace_file(sidecar_path(directory, run.run), sidecar_text(run, format));
}

Status reserve_sidecar(const std::filesystem::path &directory, const RunRecord &run) {
  // Many times a sidecar's size, even with thousands of data files, and
  // the operator's metadata on top.
  constexpr std::size_t kReservedBytes = 256 * 1024;
  return reserve_replacement(sidecar_path(directory, run.run),
                             kReservedBytes + metadata_json(run.metadata).size());
}

void remove_sidecar(const std::filesystem::path &directory, const RunRecord &run) {
  const std::filesystem::path path = sidecar_path(directory, run.run);
  ::unlink(path.c_str());
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  ::unlink(temporary.c_str());
}

}  // namespace mirvo::store
