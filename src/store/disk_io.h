#pragma once

// The file system calls of the store, each failure as a Status naming the
// path and the system's reason.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "file_descriptor.h"
#include "status.h"

namespace mirvo::store {

// "cannot <action> <path>: <strerror(error_number)>".
Status system_failure(int error_number, std::string_view action, const std::filesystem::path &path);

// Writes all of bytes at offset, retrying interrupted and short writes.
Status write_all_at(int fd, std::span<const std::byte> bytes, off_t offset,
                    const std::filesystem::path &path);

Status sync_data(int fd, const std::filesystem::path &path);
Status sync_directory(const std::filesystem::path &directory);

// Creates directory and any missing parents, each new entry made durable in
// its parent.
Status make_directories(const std::filesystem::path &directory);

// Creates a file that must not exist yet, for writing.
Result<FileDescriptor> create_new_file(const std::filesystem::path &path);

// Replaces path by text so that a crash leaves the old or the new content:
// write a temporary file, sync it, rename it over path, sync the directory.
// A temporary file it reuses in place, so that the replacement can still be
// written when the disk has filled meanwhile.
Status replace_file(const std::filesystem::path &path, std::string_view text);
Status reserve_replacement(const std::filesystem::path &path, std::size_t bytes);

}  // namespace mirvo::store
