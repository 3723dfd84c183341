#include "common/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

namespace common {

namespace {

Error failed(const std::string& what, const std::filesystem::path& path) {
  return NewError(what + " " + path.string() + ": " + std::strerror(errno));
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<FileLock, Error> FileLock::Acquire(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed("cannot open the lock file", path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error err = failed("cannot lock", path);
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

Error ReplaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device random;
  const std::filesystem::path tmp =
      path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("cannot create", tmp);
  const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
  Error err = written ? nullptr : failed("cannot write", tmp);
  if (::close(fd) != 0 && !err) err = failed("cannot write", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = failed("cannot replace", path);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace common
