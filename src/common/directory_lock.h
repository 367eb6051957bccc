#pragma once
// An exclusive lock on a directory, held by one process at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace kiv {

// An exclusive lock on a directory that one process at a time holds, until the holder lets go
// (goes out of scope) or ends, however it ends: the OS lets go of it then. Locks are advisory:
// only those who ask for one are kept out. Move-only.
class DirectoryLock {
 public:
  DirectoryLock(DirectoryLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(std::intptr_t handle) : handle_(handle) {}
  friend Result<std::optional<DirectoryLock>, std::string> try_lock_directory(
      const std::filesystem::path& dir);

  std::intptr_t handle_;
};

// Takes the lock of `dir`, which must exist, without waiting: none while another process holds
// it, or when it cannot be taken at all (the error).
Result<std::optional<DirectoryLock>, std::string> try_lock_directory(
    const std::filesystem::path& dir);

}  // namespace kiv
