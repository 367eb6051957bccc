#pragma once
// What the Linux backends of the platform layer share, and nobody else uses: a descriptor's
// owner, an error's text, the ids kill() may take, and whole reads of /proc's files.

#include <cstdint>
#include <optional>
#include <string>

namespace kiv {

// "context: <what errno says>".
std::string posix_error(const std::string& context, int error);

// pid_t is signed: 0 means the caller's process group and -1 every process the caller may
// signal, so only ids in 1..max(pid_t) may ever reach kill().
bool representable_pid(std::uint32_t pid);

// Owns a descriptor and closes it when it goes. Move-free: hand one on with release().
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// A small file whole, read to its end (a file of /proc gives its size as 0); none when it
// cannot be opened or read.
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace kiv
