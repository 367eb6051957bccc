#pragma once
// The qor home and everything under it: where the kivery, the tracked directory, the status
// directory and each perch's files live. Asking for a path creates the fixed directories above
// it (raising FatalError when that fails); perch directories, markers and tracked agent
// directories are never created here. Nothing is cached: every call reads the environment and
// the file system afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Whether `id` may be used as a perch or agent id: exactly one path component, so not empty,
// "." or "..", and without "\", "/" or ":". An id that fails this never becomes a path.
bool names_perch(std::string_view id);

// QOR_HOME when set to non-empty valid text (created when missing), else default_qor_home()
// (created when missing).
std::filesystem::path qor_home();
// Windows: LOCALAPPDATA/qor, else USERPROFILE/AppData/Local/qor. Elsewhere:
// $XDG_DATA_HOME/qor when that is absolute, else $HOME/.local/share/qor.
std::filesystem::path default_qor_home();

std::filesystem::path kivery_dir();          // qor home / "kivery"
std::filesystem::path tracked_dir();         // qor home / "morviks" / "tracked"
std::filesystem::path status_dir();          // qor home / "status"
std::filesystem::path session_cache_path();  // kivery / ".session-cache"
std::filesystem::path seed_dir();            // tracked / "seed"

// Paths under a perch or tracked agent; none when the id names no perch (the kivery or the
// tracked directory is made all the same).
std::optional<std::filesystem::path> perch_dir(std::string_view id);
std::optional<std::filesystem::path> ready_marker_path(std::string_view id);
std::optional<std::filesystem::path> perch_info_path(std::string_view id);
std::optional<std::filesystem::path> tracked_agent_dir(std::string_view id);
std::optional<std::filesystem::path> tracked_agent_info_path(std::string_view id);

}  // namespace kiv
