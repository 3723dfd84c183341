// An exclusive lock on a file, held between processes: two providers of one working directory
// (aliased provider blocks are separate processes) must not interleave their changes to a
// file they share. The lock ends with the object, or with the process.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace common {

class FileLock {
 public:
  // Waits for the lock on `path`, made (mode 0600) when missing. A symbolic link there is
  // refused, so that the lock never opens a file somebody else chose.
  [[nodiscard]] static std::expected<FileLock, Error> Acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Replaces `path` with `bytes` whole or not at all: a new file of mode 0600 beside it, made
// afresh (never through a link), synced, then renamed over it.
[[nodiscard]] Error ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace common
