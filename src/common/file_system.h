#pragma once
// What the OS does for the files of the home: who may change an entry, the modes of new
// entries, files created whole, renames that replace or claim, directory syncs, and what an OS
// error number says.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kiv {

// From now on, what this process (and a child it starts) creates is readable and writable by
// its user alone, whatever the mode it asks for: the umask 077 on Linux. Entries that exist are
// not changed. Nothing on Windows, where a new entry takes the access list of its directory.
void restrict_new_files_to_owner();
// Undoes restrict_new_files_to_owner for what this process creates from now on, for a command
// that writes the user's own files outside the home: new entries take the modes the user's
// umask gives them. Nothing on Windows.
void give_new_files_the_users_modes();

// Who besides the user can change an entry of the home (links followed). Trusted: nobody but
// the user and the system's administrator (root); also a group-writable entry whose group holds
// the user alone (a user-private group, as umask 002 systems give every user). Missing: nothing
// is there (or it cannot be looked at; whatever opens it then fails in its own way).
enum class EntryTrust { Trusted, Missing, OtherOwner, GroupWritable, OthersWritable };
struct EntryOwner {
  EntryTrust trust = EntryTrust::Missing;
  std::uint32_t owner = 0;  // the entry's owner, where one was found
  std::uint32_t user = 0;   // the user this process runs as
};
// Linux: the owner and mode of stat(2), and for a group-writable entry the members of its group.
// Windows: always Trusted (the home lies in the user's profile, whose access list the user's
// account alone may change; owner SIDs and access lists are not read).
EntryOwner entry_owner(const std::filesystem::path& path);

// Whether a write returns once the OS has the bytes (Buffered) or once they are on disk
// (Durable), so that they survive a crash of the machine.
enum class FileSync { Buffered, Durable };

// Creates a new file at `path` and writes `content`. Fails, touching nothing, when any entry is
// there already (a link there is never followed); a file that cannot be written whole is removed
// again. The error is the OS error's description.
Result<void, std::string> write_new_file(const std::filesystem::path& path,
                                         std::string_view content, FileSync sync);

// Renames a file, replacing an existing file at `to` in one step: a reader sees the old file or
// the new one, never neither. Fails when `from` is gone (so of several processes renaming one
// file, one succeeds). The error is the OS error's description.
Result<void, std::string> rename_replacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Renames `from` to `to` (a name nobody else uses) as a claim: of several processes or threads
// that claim one file at once, exactly one succeeds, and a file that another process holds open
// (Windows) is not claimed. The error is the OS error's description.
Result<void, std::string> claim_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to);

// Has the OS put the directory's entries (names made, renamed, removed) on disk. Windows keeps
// them with the file system's own journal, so there it does nothing.
Result<void, std::string> sync_directory(const std::filesystem::path& dir);

// What an OS error number (errno on Linux, GetLastError on Windows: what SQLite's
// sqlite3_system_errno gives) says, where kiv words it itself rather than as SQLite does.
enum class OsErrorKind {
  Other,
  DiskFull,          // no space left on the disk
  QuotaExceeded,     // the user's share of the disk is used up
  PermissionDenied,  // the file's or its directory's modes (or access list) refuse it
};
OsErrorKind os_error_kind(int os_error);

}  // namespace kiv
