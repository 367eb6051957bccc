// The file system on Linux: modes and owners, the umask, and the calls that create, rename and
// sync.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/system_linux.h"
#include "common/text.h"

namespace kiv {

Result<void, std::string> write_new_file(const std::filesystem::path& path,
                                         std::string_view content, FileSync sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return unexpected(posix_error("open " + path_text(path), errno));
  const auto fail = [&](const char* call) -> Result<void, std::string> {
    const int error = errno;
    fd.reset();
    ::unlink(path.c_str());
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "text" + std::string&&.
    std::string context = call;
    context += ' ';
    context += path_text(path);
    return unexpected(posix_error(context, error));
  };
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (sync == FileSync::Durable && ::fsync(fd.get()) != 0) return fail("fsync");
  if (::close(fd.release()) != 0) return fail("close");
  return {};
}

Result<void, std::string> rename_replacing(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return unexpected(posix_error("rename " + path_text(from), errno));
  }
  return {};
}

Result<void, std::string> claim_file(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  // A rename acts on names: once one claimer has moved the name away, every other finds none.
  return rename_replacing(from, to);
}

Result<void, std::string> sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(posix_error("open " + path_text(dir), errno));
  if (::fsync(fd.get()) != 0) return unexpected(posix_error("fsync " + path_text(dir), errno));
  return {};
}

namespace {

// The colon-separated fields of each line of an account file ("/etc/passwd", "/etc/group").
std::vector<std::vector<std::string_view>> account_lines(const std::string& text) {
  std::vector<std::vector<std::string_view>> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    std::vector<std::string_view> fields;
    for (std::string_view field = line;;) {
      const auto colon = field.find(':');
      fields.push_back(field.substr(0, colon));
      if (colon == std::string_view::npos) break;
      field.remove_prefix(colon + 1);
    }
    lines.push_back(std::move(fields));
  }
  return lines;
}

// Whether the group `gid` holds `user` and nobody else, as the primary group of an account or
// as a listed member. Read from the account files themselves: kiv is linked statically, where
// the name service's other sources cannot be asked; a group found in neither file is no private
// group. This runs only for an entry that its group may write, which kiv never makes itself.
bool group_holds_only(gid_t gid, uid_t user) {
  const auto passwd = read_proc_file("/etc/passwd");
  const auto groups = read_proc_file("/etc/group");
  if (!passwd || !groups) return false;
  const std::string gid_text = std::to_string(gid), uid_text = std::to_string(user);
  std::optional<std::string_view> own_name;
  bool holds_user = false;
  for (const auto& account : account_lines(*passwd)) {
    if (account.size() < 4) continue;
    if (account[2] == uid_text) own_name = account[0];
    if (account[3] != gid_text) continue;
    if (account[2] != uid_text) return false;
    holds_user = true;
  }
  bool group_found = false;
  for (const auto& group : account_lines(*groups)) {
    if (group.size() < 4 || group[2] != gid_text) continue;
    group_found = true;
    std::string_view members = group[3];
    while (!members.empty()) {
      const std::string_view member = members.substr(0, members.find(','));
      members.remove_prefix(std::min(members.size(), member.size() + 1));
      if (member.empty()) continue;
      if (!own_name || member != *own_name) return false;
      holds_user = true;
    }
  }
  return group_found && holds_user;
}

}  // namespace

EntryOwner entry_owner(const std::filesystem::path& path) {
  EntryOwner found;
  found.user = static_cast<std::uint32_t>(::geteuid());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return found;
  found.owner = static_cast<std::uint32_t>(st.st_uid);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    found.trust = EntryTrust::OtherOwner;
  } else if ((st.st_mode & S_IWOTH) != 0) {
    found.trust = EntryTrust::OthersWritable;
  } else if ((st.st_mode & S_IWGRP) != 0 && !group_holds_only(st.st_gid, ::geteuid())) {
    found.trust = EntryTrust::GroupWritable;
  } else {
    found.trust = EntryTrust::Trusted;
  }
  return found;
}

// The umask the process started with, kept while restrict_new_files_to_owner's is in force.
mode_t g_users_umask = 022;

void restrict_new_files_to_owner() {
  g_users_umask = ::umask(077);
}

void give_new_files_the_users_modes() {
  ::umask(g_users_umask);
}

OsErrorKind os_error_kind(int os_error) {
  switch (os_error) {
    case ENOSPC:
      return OsErrorKind::DiskFull;
    case EDQUOT:
      return OsErrorKind::QuotaExceeded;
    case EACCES:
    case EPERM:
      return OsErrorKind::PermissionDenied;
    default:
      return OsErrorKind::Other;
  }
}

}  // namespace kiv
