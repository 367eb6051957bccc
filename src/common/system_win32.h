#pragma once
// What the Windows backends of the platform layer share, and nobody else uses: windows.h, a
// handle's owner, text into and out of UTF-16, an error's text. Text crosses into Win32 as UTF-16
// (the wide calls) and comes back as UTF-8; the narrow code page is never used.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

namespace fs = std::filesystem;

// The access rights of the liveness test and of termination, as the OS defines them.
constexpr DWORD kQueryLimitedInformation = 0x1000;
// The exit code of a process this process ended.
constexpr UINT kTerminatedExitCode = 1;

// Owns a handle and closes it when it goes.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

std::wstring to_wide(std::string_view utf8);

// UTF-8 of UTF-16 text, unpaired surrogates becoming U+FFFD.
std::string to_utf8(std::wstring_view wide);

// "context: <what the system says of `code`>".
std::string windows_error(const std::string& context, DWORD code);

}  // namespace kiv
