// The environment on Windows: variables as UTF-16, the home's default place under the local
// application data.

#include "common/system_win32.h"

// Need windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <string_view>

#include "common/environment.h"
#include "common/fatal.h"
#include "common/text.h"

namespace kiv {
namespace {

// UTF-16 is valid Unicode unless it holds a surrogate without its partner.
bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

EnvVar read_env(const char* name) {
  // The process environment itself (what children inherit), not a C runtime copy of it.
  EnvVar var;
  const std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return var;
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);
  }
  var.present = true;
  var.lossy_text = to_utf8(value);
  if (is_valid_utf16(value)) var.text = var.lossy_text;
  return var;
}

fs::path os_default_qor_home() {
  const EnvVar local = read_env("LOCALAPPDATA");
  if (local.text && !local.text->empty()) return utf8_path(*local.text) / "qor";
  const EnvVar profile = read_env("USERPROFILE");
  const char* failure = "LOCALAPPDATA or USERPROFILE must be set on Windows";
  if (!profile.present) fatal(failure, "USERPROFILE is not set");
  if (!profile.text) fatal(failure, "USERPROFILE is not valid Unicode");
  return utf8_path(*profile.text) / "AppData" / "Local" / "qor";
}

std::optional<std::string> host_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return std::nullopt;
  name.resize(size);
  return to_utf8(name);
}

void random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      fatal("Cannot read the system's random source",
            "NTSTATUS " + std::to_string(static_cast<unsigned long>(status)));
    }
    out += chunk;
    size -= chunk;
  }
}

}  // namespace kiv
