#include "common/files.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "common/file_system.h"
#include "common/process.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

constexpr int kRenameRetries = 50;
constexpr std::chrono::milliseconds kRenameRetryPause{10};

// A name beside `path` for the new content: hidden, and unique to this process and call, so
// concurrent writers of the same file never share one.
// The start of the names of those files: ".NAME.tmp-" (NAME with its own leading "." alone).
fs::path temporary_prefix(const fs::path& path) {
  fs::path name = path.filename();
  if (!name.native().starts_with(fs::path::value_type('.'))) name = fs::path(".") += name;
  return name += ".tmp-";
}

fs::path temporary_beside(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path name = temporary_prefix(path);
  name += std::to_string(current_pid()) + "-" + std::to_string(counter++);
  return path.parent_path() / name;
}

}  // namespace

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Result<void, DirectoryError> make_directory(const fs::path& dir, LinkRule links) {
  const auto type = [&](std::error_code& ec) {
    return (links == LinkRule::Follow ? fs::status(dir, ec) : fs::symlink_status(dir, ec)).type();
  };
  std::error_code ec;
  auto found = type(ec);
  std::error_code create_ec;
  if (found == fs::file_type::none || found == fs::file_type::not_found) {
    fs::create_directories(dir, create_ec);
    // Read again whatever the creation said: another process may have made it meanwhile.
    found = type(ec);
  }
  switch (found) {
    case fs::file_type::directory:
      return {};
    case fs::file_type::none:
    case fs::file_type::not_found:
      return unexpected(
          DirectoryError{DirectoryFault::CannotCreate, (create_ec ? create_ec : ec).message()});
    default:
      return unexpected(DirectoryError{DirectoryFault::NotADirectory, {}});
  }
}

Result<std::vector<fs::directory_entry>, std::string> list_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return unexpected(ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // Unbuffered: the reads below go straight into their own buffer, with no second one to
  // allocate and copy through.
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  in.open(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return data;
}

Result<std::optional<std::string>, std::string> read_present_file(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::status(path, ec).type();
  if (type == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return unexpected(ec.message());
  if (type != fs::file_type::regular && type != fs::file_type::directory) {
    return unexpected(std::string("not a regular file"));
  }
  // A directory is opened and read like a file, so that it fails as any read that the system
  // refuses fails, with the system's own error.
  const auto failure = [](int error) {
    return unexpected(error != 0 ? std::generic_category().message(error)
                                 : std::string("the read failed"));
  };
  std::ifstream in;
  in.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in) return failure(errno);
  std::string data;
  char buffer[65536];
  errno = 0;
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return failure(errno);
  return std::optional<std::string>(std::move(data));
}

Result<void, std::string> replace_file(const fs::path& path, std::string_view content,
                                       FileSync sync) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  if (!ec && type != fs::file_type::regular) {
    fs::remove(path, ec);
    if (ec) return unexpected("cannot replace " + path_text(path) + ": " + ec.message());
  }
  // A name already taken (left by a writer that died, or planted) is passed over, a few times.
  std::string failure;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const fs::path temporary = temporary_beside(path);
    auto written = write_new_file(temporary, content, sync);
    if (!written) {
      failure = written.error();
      continue;
    }
    // Windows refuses to replace a file that a reader holds open at that moment; readers hold
    // it only for a moment.
    auto renamed = rename_replacing(temporary, path);
    for (int retry = 0; !renamed && retry < kRenameRetries; ++retry) {
      std::this_thread::sleep_for(kRenameRetryPause);
      renamed = rename_replacing(temporary, path);
    }
    if (!renamed) {
      fs::remove(temporary, ec);
      return renamed;
    }
    if (sync == FileSync::Durable) return sync_directory(path.parent_path());
    return {};
  }
  return unexpected(failure);
}

std::vector<ReplacementFile> replacement_files(const fs::path& path) {
  std::vector<ReplacementFile> found;
  const auto entries = list_directory(path.parent_path());
  if (!entries) return found;
  const std::string prefix = path_text(temporary_prefix(path));
  for (const auto& entry : *entries) {
    const std::string name = path_text(entry.path().filename());
    if (!name.starts_with(prefix)) continue;
    // ".NAME.tmp-PID-COUNT"
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto writer =
        parse_decimal(rest.substr(0, rest.find('-')), std::numeric_limits<std::uint32_t>::max());
    found.push_back(
        {entry.path(), writer ? std::optional(static_cast<std::uint32_t>(*writer)) : std::nullopt});
  }
  return found;
}

}  // namespace kiv
