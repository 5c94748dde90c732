#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mirvoreceive.h"
#include "run_record.h"
#include "status.h"

namespace mirvo::store {

inline constexpr std::size_t kPayloadSize = MIRVO_RX_PAYLOAD_SIZE;
// The sequence a stamped run's row carries where the block's stamp fails its
// checksum, or no number came with the block: no producer numbers that far.
inline constexpr uint64_t kBrokenStamp = UINT64_MAX;

// Where one run's blocks go. One thread uses a writer at a time.
class RunWriter {
 public:
  virtual ~RunWriter() = default;
  // Appends one whole payload (kPayloadSize bytes). On failure nothing of this
  // block stays in the files and the same block may be appended again later
  // (the caller retries while the disk is full). sequence: the number in the
  // block's stamp, kBrokenStamp where it is broken; nullopt when the run has
  // no stamps. Only a stamped HDF5 run keeps it.
  virtual Status append(std::span<const std::byte> payload, int64_t arrival_ns,
                        std::optional<uint64_t> sequence) = 0;
  Status append(std::span<const std::byte> payload, int64_t arrival_ns) {
    return append(payload, arrival_ns, std::nullopt);
  }
  // Makes what was appended durable now (sync policies; also called by finish).
  virtual Status flush() = 0;
  // Ends the run: writes the final sidecar atomically and the catalog row.
  // Called once.
  virtual Status finish(EndReason reason, const VerifyCounts &counts, std::string_view error) = 0;
  // Live counts (blocks, bytes, files).
  virtual const RunRecord &record() const = 0;
};

}  // namespace mirvo::store
