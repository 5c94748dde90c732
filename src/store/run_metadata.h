#pragma once

// The experiment's own fields that the operator gives a producer's runs
// (a title, a proposal, a sample): strings and numbers by name. They go
// into an HDF5 run's /entry, the sidecar and the catalog.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvo::store {

using MetadataValue = std::variant<std::string, int64_t, double>;
using RunMetadata = std::map<std::string, MetadataValue, std::less<>>;

// Bounds that keep a run's sidecar, catalog row and HDF5 attributes small.
inline constexpr std::size_t kMaxMetadataEntries = 64;
inline constexpr std::size_t kMaxMetadataKeyBytes = 63;
inline constexpr std::size_t kMaxMetadataTextBytes = 4096;

// Why key cannot name a field of a run's /entry (not a NeXus name, too
// long, or a field the store writes itself); empty when it can.
std::string metadata_key_problem(std::string_view key);
// Why value cannot be key's: a text too long or with a control character
// other than tab and newline, a number that is not finite, a number for a
// text field; empty when it can.
std::string metadata_value_problem(std::string_view key, const MetadataValue &value);
// The first problem of a whole set, named by its key; empty when none.
std::string metadata_problem(const RunMetadata &metadata);

// {"sample": "Fe3O4", "temperature_k": 4.2}: one line of JSON, keys in
// order; a number that is not whole keeps a '.' or an exponent.
std::string metadata_json(const RunMetadata &metadata);
// One value as metadata_json writes it: "Fe3O4" (quoted), 7, 4.2.
std::string metadata_value_json(const MetadataValue &value);
// What metadata_json wrote; nullopt for any other text.
std::optional<RunMetadata> metadata_from_json(std::string_view json);

}  // namespace mirvo::store
