#pragma once
// The qor home: found from the environment, its fixed directories made when missing, and
// whether its entries may be trusted. The path builders under it are paths.h's.
//
// The path operations without a directory argument (kivery_dir(), ..., perch_dir(id)) find the
// home afresh on every call and create the fixed directories above the path they give, raising
// FatalError when that fails: they are for callers that want one path. A command finds the home
// once (qor_home), makes what it needs of it with the forms that take the home, and composes
// every other path from that with paths.h. Perch directories, markers and tracked agent
// directories are never created here.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// QOR_HOME when set to non-empty valid text (created when missing), else default_qor_home()
// (created when missing). The one place that reads the home from the environment.
std::filesystem::path qor_home();
// Windows: LOCALAPPDATA/qor, else USERPROFILE/AppData/Local/qor. Elsewhere:
// $XDG_DATA_HOME/qor when that is absolute, else $HOME/.local/share/qor.
std::filesystem::path default_qor_home();

// ---- The fixed directories under a home already found ---------------------------------------

// Created when missing, with the fatal errors "Failed to create kivery directory", "Failed to
// create morvik directory" and "Failed to create status directory". An entry there that is not
// a directory is returned as it is.
std::filesystem::path kivery_dir(const std::filesystem::path& home);
std::filesystem::path tracked_dir(const std::filesystem::path& home);
std::filesystem::path status_dir(const std::filesystem::path& home);

// ---- Path operations: the home found afresh -------------------------------------------------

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

// ---- Trust ----------------------------------------------------------------------------------

// The home's entries are used only while nobody but the user (or root) can change them: the
// home, the kivery, a perch directory, a store and its "-wal" and "-shm". For an entry that
// another user owns or that others can write, the error naming the path and the chown or chmod
// that mends it; none otherwise (a missing entry too).
std::optional<std::string> untrusted_entry(const std::filesystem::path& path);
// The first finding of untrusted_entry among the directories, then the store and its "-wal"
// and "-shm" when `store` is given.
std::optional<std::string> untrusted_entries(std::initializer_list<std::filesystem::path> dirs,
                                             const std::filesystem::path* store);

}  // namespace kiv
