#pragma once
// Files and directories under the home: the existence test, making a directory, whole-file
// reads, and writes that replace a file whole. Other processes (the agent sessions, other runs of
// the tool) read and write the same files at any time, and none of these calls takes a lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"

namespace kiv {

// The existence test used throughout: any entry counts, links are followed, a dangling link or
// an error counts as missing.
bool entry_exists(const std::filesystem::path& path);

// Whether make_directory judges what is there with links followed (a link to a directory counts
// as a directory, a dangling link as missing) or as it is (a link is never a directory).
enum class LinkRule { Follow, AsIs };

enum class DirectoryFault {
  CannotCreate,   // nothing is there and none could be made
  NotADirectory,  // something else is there
};

struct DirectoryError {
  DirectoryFault fault = DirectoryFault::CannotCreate;
  std::string cause;  // with CannotCreate, the OS error's description
};

// Makes the directory `dir`, with every missing parent, unless an entry is already there; one that
// another process makes meanwhile is no error. What is there then must be a directory. Callers
// that let another step fail in its own way on an entry that is not one ignore NotADirectory.
[[nodiscard]] Result<void, DirectoryError> make_directory(const std::filesystem::path& dir,
                                                          LinkRule links = LinkRule::Follow);

// The entries of a directory in the order the file system lists them. An entry that the listing
// reports as an error ends the walk there (rather than looping on it). The OS error's
// description when the directory cannot be opened (missing, no permission, not a directory).
Result<std::vector<std::filesystem::directory_entry>, std::string> list_directory(
    const std::filesystem::path& dir);

// The whole file as bytes; none when it cannot be read (missing, no permission) or is no
// regular file after links are followed: a directory, a FIFO (which would block the reader) or a
// device (which may never end) is never read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The whole file as bytes, telling apart nothing there (none: no entry, or a link that leads
// nowhere) from an entry that is there and could not be read (the error: no permission, an I/O
// error, no descriptor or memory left, a directory). A FIFO or device is not opened, as its read
// may block or never end: it is an error too.
Result<std::optional<std::string>, std::string> read_present_file(
    const std::filesystem::path& path);

// Makes `content` the whole of a regular file at `path`, so that a reader sees the old file or
// the new one and never a part of either: the content goes to a new file beside it, which is
// then renamed over the old one. An entry at `path` that is not a regular file (a link, a FIFO,
// an empty directory) is removed first, so that a link's target outside the home is never
// written and a FIFO never blocks the writer. A rename that fails is tried again for up to half
// a second (Windows refuses it while a reader holds the file open). Durable returns only once
// the file and its name are on disk. The error (the entry cannot be replaced, the file cannot be
// written) is the OS error's description; the old file then stays as it was.
Result<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                       FileSync sync = FileSync::Buffered);

// A new file that replace_file of some path made beside it and had not yet renamed, and the
// process that made it, as its name says (none when the name says none).
struct ReplacementFile {
  std::filesystem::path path;
  std::optional<std::uint32_t> writer;
};

// The new files of replace_file(path) beside `path` now: those of a writer still at work, and
// those that a writer killed at work left behind.
std::vector<ReplacementFile> replacement_files(const std::filesystem::path& path);

}  // namespace kiv
