/*
 * Wraps the system calls that put files and directories on disk durably and reports their failures
 * through system_failure. make_directories and replace_file sync the parent directory after
 * changing it, because syncing a file does not persist its name; create_new_file leaves that to
 * its caller. reserve_replacement and replace_file meet at the one temporary path from
 * replacement_path, so space taken by the first is there for the second to write into.
 */
#include "disk_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mirvo::store {

// The error number is a parameter, not read from errno here, because posix_fallocate returns its
// error and leaves errno alone.
Status system_failure(int error_number, std::string_view action,
                      const std::filesystem::path &path) {
  std::string text = "cannot ";
  text.append(action).append(" ").append(path.string()).append(": ");
  text.append(std::strerror(error_number));
  return Status::failure(error_number, std::move(text));
}

Status write_all_at(int fd, std::span<const std::byte> bytes, off_t offset,
                    const std::filesystem::path &path) {
  std::size_t done = 0;
  // Each pass writes at least one byte or fails, so this ends.
  while (done < bytes.size()) {
    // Continues after a short write: with 10 bytes for offset 100, if 4 are taken, the next pass
    // writes 6 at offset 104.
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno, "write", path);
    }
    // A zero return sets no errno and would repeat forever, so it is reported as a full disk.
    if (n == 0) return system_failure(ENOSPC, "write", path);
    done += static_cast<std::size_t>(n);
  }
  return Status::success();
}

Status sync_data(int fd, const std::filesystem::path &path) {
  if (::fdatasync(fd) != 0) return system_failure(errno, "sync", path);
  return Status::success();
}

Status sync_directory(const std::filesystem::path &directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return system_failure(errno, "open", directory);
  if (::fsync(fd.get()) != 0) return system_failure(errno, "sync", directory);
  return Status::success();
}

Status make_directories(const std::filesystem::path &directory) {
  // Collected deepest first, then created in reverse: for a/b/c with only a present this holds
  // a/b/c, a/b.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = directory;
  struct stat info {};
  // Walks up at most the path's own components.
  while (!at.empty() && ::stat(at.c_str(), &info) != 0) {
    if (errno != ENOENT) return system_failure(errno, "create", at);
    missing.push_back(at);
    const std::filesystem::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  // Nothing was missing, so info describes directory itself. An empty path also ends here: the
  // loop never ran and the zeroed info is no directory.
  if (missing.empty() && !S_ISDIR(info.st_mode))
    return system_failure(ENOTDIR, "create", directory);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted since another process may create the same directory meanwhile, and a path
    // with a trailing slash lists its last directory twice.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return system_failure(errno, "create", *it);
    const std::filesystem::path parent = it->parent_path().empty() ? "." : it->parent_path();
    if (Status synced = sync_directory(parent); !synced) return synced;
  }
  return Status::success();
}

Result<FileDescriptor> create_new_file(const std::filesystem::path &path) {
  // O_EXCL makes the check for an existing file and the creation one step, so of two callers one
  // gets EEXIST.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return system_failure(errno, "create", path);
  return fd;
}

std::filesystem::path replacement_path(const std::filesystem::path &path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

Status reserve_replacement(const std::filesystem::path &path, std::size_t bytes) {
  const std::filesystem::path temporary = replacement_path(path);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return system_failure(errno, "create", temporary);
  // This allocates real blocks and extends the file to at least that size, so the temporary file
  // is longer than its later text.
  if (const int error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes)); error != 0)
    return system_failure(error, "reserve space for", temporary);
  return Status::success();
}

Status replace_file(const std::filesystem::path &path, std::string_view text) {
  const std::filesystem::path temporary = replacement_path(path);
  Status status = [&] {
    // Not truncated first: the blocks a reservation holds are written in place.
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return system_failure(errno, "create", temporary);
    if (Status written = write_all_at(fd.get(), std::as_bytes(std::span(text)), 0, temporary);
        !written)
      return written;
    // Cuts what the reservation or an older temporary file has beyond the text: 4096 bytes
    // reserved and 300 written leave 300.
    if (::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0)
      return system_failure(errno, "truncate", temporary);
    // Must come before the rename, or a crash could leave path naming a file whose content never
    // reached the disk.
    if (::fsync(fd.get()) != 0) return system_failure(errno, "sync", temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
      return system_failure(errno, "replace", path);
    return Status::success();
  }();
  // Removing the temporary file gives up its reservation too, so a later replacement has no room
  // held until reserve_replacement runs again.
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  const std::filesystem::path parent = path.parent_path().empty() ? "." : path.parent_path();
  // A failure here is returned although path already has the new text; only its survival of a
  // crash is in doubt.
  return sync_directory(parent);
}

}  // namespace mirvo::store
