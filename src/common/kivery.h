#pragma once
// The qor home and where everything lies under it: the kivery (the perches, the registry, the
// session cache), the tracked directory with the seed, and the status directory.
//
// Two kinds of operation. The path operations (qor_home, kivery_dir, ..., perch_dir) find the
// home afresh on every call and create the fixed directories above the path they give, raising
// FatalError when that fails. The composers (kivery_in, ..., perch_in) only join names under a
// directory the caller already has, and neither read nor create anything: a command resolves
// the home once and composes every other path from it. Perch directories, markers and tracked
// agent directories are never created here.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Whether `id` may be used as a perch or agent id: exactly one path component that is none of
// the kivery's own entries, so not empty, not beginning with "." (nor "." or ".." then), and
// without "\", "/", ":" or a control character (C0, DEL, C1). An id that fails this never
// becomes a path.
bool names_perch(std::string_view id);

// The home's entries are used only while nobody but the user (or root) can change them: the
// home, the kivery, a perch directory, a store and its "-wal" and "-shm". For an entry that
// another user owns or that others can write, the error naming the path and the chown or chmod
// that mends it; none otherwise (a missing entry too).
std::optional<std::string> untrusted_entry(const std::filesystem::path& path);
// The first finding of untrusted_entry among the directories, then the store and its "-wal"
// and "-shm" when `store` is given.
std::optional<std::string> untrusted_entries(std::initializer_list<std::filesystem::path> dirs,
                                             const std::filesystem::path* store);

// ---- Path operations: the home found afresh, fixed directories created --------------------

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

// The fixed directories under a home already found, created when missing with the fatal errors
// of the operations above ("Failed to create kivery directory", ...).
std::filesystem::path kivery_dir(const std::filesystem::path& home);
std::filesystem::path tracked_dir(const std::filesystem::path& home);
std::filesystem::path status_dir(const std::filesystem::path& home);

// ---- Composers: join only -------------------------------------------------------------------

std::filesystem::path kivery_in(const std::filesystem::path& home);       // / "kivery"
std::filesystem::path tracked_in(const std::filesystem::path& home);      // / "morviks" / "tracked"
std::filesystem::path status_in(const std::filesystem::path& home);       // / "status"
std::filesystem::path pulses_in(const std::filesystem::path& home);       // / "pulses"
std::filesystem::path logs_latest_in(const std::filesystem::path& home);  // / "logs_latest"
std::filesystem::path session_cache_in(const std::filesystem::path& kivery);  // / ".session-cache"
std::filesystem::path registry_in(const std::filesystem::path& kivery);       // / ".registry"
std::filesystem::path seed_in(const std::filesystem::path& tracked);          // / "seed"

// kivery / id, or none when the id names no perch. The perch's own entries are perch.h's.
std::optional<std::filesystem::path> perch_in(const std::filesystem::path& kivery,
                                              std::string_view id);
// tracked / "agents" / id, and that / "info.json"; none when the id names no agent.
std::optional<std::filesystem::path> tracked_agent_in(const std::filesystem::path& tracked,
                                                      std::string_view id);
std::optional<std::filesystem::path> tracked_agent_info_in(const std::filesystem::path& tracked,
                                                           std::string_view id);

}  // namespace kiv
