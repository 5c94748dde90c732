/*
 * Takes the place of fsync and fdatasync for the whole program, tallying calls by device and inode
 * before passing them on. The tally sits in one map behind one mutex, since syncs may come from
 * several threads. A test asks for a file's total by path, which resolves to the same device and
 * inode.
 */
#include "file_sync_counter.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace mirvo::store::test {
namespace {

using FileId = std::pair<dev_t, ino_t>;

std::mutex &counts_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<FileId, uint64_t> &counts() {
  static std::map<FileId, uint64_t> by_file;
  return by_file;
}

// A descriptor that fstat rejects is not counted; the forwarded call still runs and reports its
// own error.
void count(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  std::lock_guard lock(counts_mutex());
  ++counts()[{info.st_dev, info.st_ino}];
}

using SyncCall = int (*)(int);

// The next definition after this program's: the C library's, or a
// sanitizer's in front of it.
SyncCall next_definition(const char *name) {
  return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
}

// A null pointer means the lookup found no further definition; the caller then sees an ordinary
// failed sync with ENOSYS.
int forward(SyncCall call, int fd) {
  if (call == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return call(fd);
}

}  // namespace

uint64_t syncs_of(const std::filesystem::path &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  std::lock_guard lock(counts_mutex());
  const auto found = counts().find({info.st_dev, info.st_ino});
  return found == counts().end() ? 0 : found->second;
}

}  // namespace mirvo::store::test

extern "C" int fdatasync(int fd) {
  static const auto real = mirvo::store::test::next_definition("fdatasync");
  mirvo::store::test::count(fd);
  return mirvo::store::test::forward(real, fd);
}

extern "C" int fsync(int fd) {
  static const auto real = mirvo::store::test::next_definition("fsync");
  mirvo::store::test::count(fd);
  return mirvo::store::test::forward(real, fd);
}
