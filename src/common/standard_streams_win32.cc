// The standard streams on Windows: the standard handles in binary mode, the wide command line.

#include "common/system_win32.h"

// Need windows.h first.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "common/standard_streams.h"

namespace kiv {

void prepare_standard_streams() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

StreamWrite write_standard_stream(StandardStream stream, std::string_view bytes) {
  const HANDLE handle =
      ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return StreamWrite::Failed;
  // In pieces a console takes (older consoles refuse large writes), each ending between two
  // characters: a console decodes every write on its own.
  constexpr std::size_t kPiece = 32 * 1024;
  while (!bytes.empty()) {
    std::size_t piece = std::min(bytes.size(), kPiece);
    while (piece < bytes.size() && piece > 1 &&
           (static_cast<unsigned char>(bytes[piece]) & 0xC0) == 0x80) {
      --piece;
    }
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(piece), &written, nullptr)) {
      const DWORD error = ::GetLastError();
      // The reader has closed the pipe: broken, or being closed.
      return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? StreamWrite::Gone
                                                                  : StreamWrite::Failed;
    }
    if (written == 0) return StreamWrite::Failed;
    bytes.remove_prefix(written);
  }
  return StreamWrite::Written;
}

Result<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size) {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::size_t{0};
  DWORD read = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle, buffer, want, &read, nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer has closed the pipe: the end of the input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
    return unexpected(windows_error("cannot read standard input", error));
  }
  return static_cast<std::size_t>(read);
}

void ignore_broken_pipes() {}

}  // namespace kiv
