#pragma once
// The standard streams and arguments of a command-line program, read and written past the
// run-time's buffers and translations.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kiv {

// Sets up the standard streams of a command-line program: bytes pass unchanged (Windows would
// otherwise write "\n" as "\r\n", breaking the JSON output's exact form) and a console shows
// UTF-8. Nothing to do on Linux.
void prepare_standard_streams();

// The program's arguments (argv[0] first) as UTF-8. Windows takes them from the wide command
// line, since the narrow argv passes through the ANSI code page and loses what it cannot hold.
std::vector<std::string> program_arguments(int argc, char** argv);

// Whether standard output is a terminal (for colour in output meant for a person).
bool stdout_is_terminal();

enum class StandardStream { Output, Error };

// What a write to a standard stream came to: Written whole; Failed (an error that may pass, or
// a stream that takes no writes: the bytes are lost); Gone (its reader has closed it for good, a
// broken pipe: nothing written to it will ever be read).
enum class StreamWrite { Written, Failed, Gone };

// Writes all of `bytes` straight to the stream's descriptor (handle), past the buffers of the C
// and C++ run-times, waiting for as long as the reader makes it wait (a full pipe, a terminal on
// hold). Call it from one thread per stream.
StreamWrite write_standard_stream(StandardStream stream, std::string_view bytes);

// Reads what standard input has, up to `size` bytes into `buffer`, straight from its descriptor
// (handle), past the run-time's buffers and with no translation of line ends (binary on
// Windows), waiting until something comes: the number of bytes read, 0 at the end of the input
// (also a pipe whose writer has closed it), or the OS error's description. Call it from one
// thread.
Result<std::size_t, std::string> read_standard_input(char* buffer, std::size_t size);

// Makes a write to a pipe whose reader is gone fail (Gone above) instead of ending the process:
// SIGPIPE is ignored from then on (Linux). Nothing to do on Windows, which has no such signal.
void ignore_broken_pipes();

}  // namespace kiv
