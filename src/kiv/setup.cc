#include "kiv/setup.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/file_system.h"
#include "common/files.h"
#include "common/process.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kServerName = "kiv";
// The permission rule that lets the model call every tool of kiv's MCP server.
constexpr const char* kToolsRule = "mcp__kiv";
constexpr int kHookTimeoutSeconds = 10;
// The idle hook waits in the background for as long as the session is idle, and the host ends
// a hook at its timeout (600 s unless the entry says otherwise), after which nothing would wake
// the session until a person types. The waiter ends by itself when the session goes on or its
// host ends, so the timeout is only the last word: a day, far below the 2^31 ms (24.8 days) that
// a timer of the host's run-time can hold (a longer one fires at once).
constexpr int kIdleTimeoutSeconds = 24 * 3600;

struct HookKind {
  const char* event;       // the host's event name
  const char* subcommand;  // kiv hook's
  // Run in the background, and its exit status 2 wakes the model ("async", "asyncRewake").
  bool wakes = false;
};
constexpr HookKind kHooks[] = {{"SessionStart", "session-start"},
                               {"UserPromptSubmit", "prompt"},
                               {"PostToolBatch", "post-tool-batch"},
                               {"Stop", "stop"},
                               {"Stop", "idle", true},
                               {"SessionEnd", "session-end"}};

// A JSON file to edit: its object (empty when the file is missing) and whether it changed.
// `path` is where it is written: a symbolic link's target, so that the link stays.
struct JsonFile {
  fs::path path;
  Json json = Json::object();
  bool changed = false;
  std::optional<std::string> old_text = std::nullopt;  // none: there was no file
  fs::perms old_modes = fs::perms::unknown;
};

// `path` with the links it is followed through, so that a file kept elsewhere and linked into
// the project is edited where it is. A loop or a link that cannot be read ends the walk.
fs::path through_links(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

Result<JsonFile, std::string> load(const fs::path& link) {
  JsonFile file{.path = through_links(link)};
  const fs::path& path = file.path;
  // Both targets are looked at before either is written: a directory in the way stops both.
  std::error_code ec;
  if (fs::exists(path.parent_path(), ec) && !fs::is_directory(path.parent_path(), ec)) {
    return unexpected(path_text(path.parent_path()) + " is not a directory; nothing was changed");
  }
  if (!entry_exists(path)) return file;
  const auto text = read_file(path);
  if (!text) return unexpected("cannot read " + path_text(path));
  file.old_text = *text;
  file.old_modes = fs::status(path, ec).permissions();
  file.json = Json::parse(*text, nullptr, false);
  if (file.json.is_discarded() || !file.json.is_object()) {
    return unexpected(path_text(path) + " is not a JSON object; nothing was changed");
  }
  return file;
}

// The object or array at `key` of `parent`, made when missing; the error when it has another type.
Result<Json*, std::string> member(Json& parent, const char* key, bool array, const JsonFile& file,
                                  bool create) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    if (!create) return static_cast<Json*>(nullptr);
    parent[key] = array ? Json::array() : Json::object();
    return &parent[key];
  }
  if (array ? !it->is_array() : !it->is_object()) {
    return unexpected(path_text(file.path) + ": \"" + key + "\" is not " +
                      (array ? "an array" : "an object") + "; nothing was changed");
  }
  return &*it;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether `program` (a path as written in a command) names a program called kiv.
bool names_kiv(std::string_view program) {
  const auto slash = program.find_last_of("/\\");
  const std::string name = lower(std::string(program.substr(slash + 1)));
  return name == "kiv" || name == "kiv.exe";
}

// Whether a hook entry is one of ours for `subcommand`: a command hook running a program called
// kiv (quoted or not) with exactly "hook SUBCOMMAND".
bool is_our_hook(const Json& hook, std::string_view subcommand) {
  if (!hook.is_object()) return false;
  const auto type = hook.find("type");
  const auto command = hook.find("command");
  if (type == hook.end() || *type != "command" || command == hook.end() || !command->is_string()) {
    return false;
  }
  const std::string text = command->get<std::string>();
  std::string_view program, rest;
  if (text.starts_with('"')) {
    const auto close = text.find('"', 1);
    if (close == std::string::npos) return false;
    program = std::string_view(text).substr(1, close - 1);
    rest = std::string_view(text).substr(close + 1);
  } else {
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return false;
    program = std::string_view(text).substr(0, blank);
    rest = std::string_view(text).substr(blank);
  }
  std::string expected = " hook ";
  expected += subcommand;
  return names_kiv(program) && rest == expected;
}

bool is_our_server(const Json& server) {
  if (!server.is_object()) return false;
  const auto command = server.find("command");
  const auto args = server.find("args");
  return command != server.end() && command->is_string() &&
         names_kiv(command->get<std::string>()) && args != server.end() &&
         *args == Json::array({"mcp"});
}

// Takes our hooks for `subcommand` out of the event's groups; a group that only they filled goes
// with them. How many were taken out.
std::size_t remove_our_hooks(Json& groups, std::string_view subcommand) {
  std::size_t removed = 0;
  for (auto group = groups.begin(); group != groups.end();) {
    const auto hooks = group->is_object() ? group->find("hooks") : group->end();
    if (!group->is_object() || hooks == group->end() || !hooks->is_array()) {
      ++group;
      continue;
    }
    std::size_t before = hooks->size();
    for (auto hook = hooks->begin(); hook != hooks->end();) {
      hook = is_our_hook(*hook, subcommand) ? hooks->erase(hook) : hook + 1;
    }
    removed += before - hooks->size();
    group = before > 0 && hooks->empty() ? groups.erase(group) : group + 1;
  }
  return removed;
}

Result<void, std::string> edit_server(JsonFile& file, const std::string& program, bool remove,
                                      std::vector<std::string>& changes) {
  auto servers = member(file.json, "mcpServers", false, file, !remove);
  if (!servers) return unexpected(servers.error());
  if (*servers == nullptr) return {};
  Json& all = **servers;
  const std::string where = path_text(file.path) + ": ";
  if (remove) {
    const auto it = all.find(kServerName);
    if (it == all.end() || !is_our_server(*it)) return {};
    all.erase(it);
    if (all.empty()) file.json.erase("mcpServers");
    file.changed = true;
    changes.push_back(where + "removed the MCP server " + kServerName);
    return {};
  }
  const Json wanted = {{"command", program}, {"args", Json::array({"mcp"})}};
  const auto it = all.find(kServerName);
  if (it != all.end() && *it == wanted) return {};
  changes.push_back(where + (it == all.end() ? "added" : "replaced") + " the MCP server " +
                    kServerName + " (" + program + " mcp)");
  all[kServerName] = wanted;
  file.changed = true;
  return {};
}

Result<void, std::string> edit_hooks(JsonFile& file, const std::string& command_program,
                                     bool remove, std::vector<std::string>& changes) {
  auto hooks = member(file.json, "hooks", false, file, !remove);
  if (!hooks) return unexpected(hooks.error());
  if (*hooks == nullptr) return {};
  Json& events = **hooks;
  const std::string where = path_text(file.path) + ": ";
  // Every container is checked before anything changes, so an error leaves the file as it was.
  for (const auto& kind : kHooks) {
    auto groups = member(events, kind.event, true, file, false);
    if (!groups) return unexpected(groups.error());
  }
  for (const auto& kind : kHooks) {
    std::string command = command_program;
    command += " hook ";
    command += kind.subcommand;
    Json wanted = {{"type", "command"}, {"command", command}, {"timeout", kHookTimeoutSeconds}};
    if (kind.wakes) {
      wanted["timeout"] = kIdleTimeoutSeconds;
      wanted["async"] = true;
      wanted["asyncRewake"] = true;
    }
    const auto it = events.find(kind.event);
    if (remove) {
      if (it == events.end()) continue;
      const bool had_groups = !it->empty();
      const std::size_t removed = remove_our_hooks(*it, kind.subcommand);
      if (removed == 0) continue;
      if (had_groups && it->empty()) events.erase(it);
      changes.push_back(where + "removed the " + kind.event + " hook (" + kind.subcommand + ")");
      file.changed = true;
      continue;
    }
    if (it != events.end()) {
      // Already there exactly once, as it should be: nothing to do.
      std::size_t ours = 0;
      bool exact = false;
      for (const auto& group : *it) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const auto& hook : group["hooks"]) {
          if (!is_our_hook(hook, kind.subcommand)) continue;
          ++ours;
          const auto matcher = group.find("matcher");
          exact = hook == wanted && (matcher == group.end() || *matcher == "");
        }
      }
      if (ours == 1 && exact) continue;
      const bool replaced = remove_our_hooks(*it, kind.subcommand) > 0;
      changes.push_back(where + (replaced ? "replaced" : "added") + " the " + kind.event +
                        " hook (" + command + ")");
    } else {
      changes.push_back(where + "added the " + kind.event + " hook (" + command + ")");
    }
    events[kind.event].push_back(Json{{"matcher", ""}, {"hooks", Json::array({wanted})}});
    file.changed = true;
  }
  if (remove && events.empty() && file.changed) file.json.erase("hooks");
  return {};
}

// kiv's rule in permissions.allow: added once, or taken out (every copy of it) with the
// containers that only it filled.
Result<void, std::string> edit_permission(JsonFile& file, bool remove,
                                          std::vector<std::string>& changes) {
  auto permissions = member(file.json, "permissions", false, file, !remove);
  if (!permissions) return unexpected(permissions.error());
  if (*permissions == nullptr) return {};
  auto allow = member(**permissions, "allow", true, file, !remove);
  if (!allow) return unexpected(allow.error());
  if (*allow == nullptr) return {};  // removing, and there is no list
  Json& rules = **allow;
  const std::string where = path_text(file.path) + ": ";
  const auto ours = [](const Json& rule) { return rule == kToolsRule; };
  if (remove) {
    const std::size_t before = rules.size();
    rules.erase(std::remove_if(rules.begin(), rules.end(), ours), rules.end());
    if (rules.size() == before) return {};
    if (rules.empty()) (*permissions)->erase("allow");
    if ((*permissions)->empty()) file.json.erase("permissions");
    changes.push_back(where + "removed the permission rule " + kToolsRule);
    file.changed = true;
    return {};
  }
  if (std::any_of(rules.begin(), rules.end(), ours)) return {};
  rules.push_back(kToolsRule);
  changes.push_back(where + "added the permission rule " + kToolsRule +
                    " for kiv's tools (the host honours it only once the workspace is trusted)");
  file.changed = true;
  return {};
}

// Writes `text` as the whole file, keeping the modes of the file it replaces (a new one takes
// those the umask gives).
Result<void, std::string> write_keeping_modes(const JsonFile& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.path.parent_path(), ec);
  if (auto written = replace_file(file.path, text); !written) {
    return unexpected("cannot write " + path_text(file.path) + ": " + written.error());
  }
  if (file.old_text && file.old_modes != fs::perms::unknown) {
    fs::permissions(file.path, file.old_modes, ec);
  }
  return {};
}

Result<void, std::string> save(const JsonFile& file) {
  if (!file.changed) return {};
  return write_keeping_modes(file, file.json.dump(2) + "\n");
}

// Puts a file that was saved back as it was: its old text, or no file.
void put_back(const JsonFile& file) {
  if (!file.changed) return;
  if (file.old_text) {
    (void)write_keeping_modes(file, *file.old_text);
    return;
  }
  std::error_code ec;
  fs::remove(file.path, ec);
}

// The program as the first word of a command line that a POSIX shell or cmd runs: in double
// quotes, with "/" for a separator (which both understand). Characters either might still read
// specially inside the quotes are refused rather than escaped.
Result<std::string, std::string> command_program(const fs::path& program) {
  const auto generic = program.generic_u8string();
  const std::string text(generic.begin(), generic.end());
  const bool safe = std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || c == '"' || c == '$' || c == '`' || c == '\\' || c == '%' || c == '!';
  });
  if (!safe) {
    return unexpected("kiv's path " + text +
                      " holds characters a hook's command line would read specially; move kiv "
                      "to a plainer path");
  }
  return "\"" + text + "\"";
}

}  // namespace

Result<SetupOutcome, std::string> setup_project(const fs::path& dir, const fs::path& program,
                                                bool remove) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return unexpected(path_text(dir) + " is not a directory");
  const auto quoted = command_program(program);
  if (!quoted) return unexpected(quoted.error());
  auto servers = load(dir / ".mcp.json");
  if (!servers) return unexpected(servers.error());
  auto settings = load(dir / ".claude" / "settings.json");
  if (!settings) return unexpected(settings.error());

  SetupOutcome outcome;
  if (auto edited = edit_server(*servers, path_text(program), remove, outcome.changes); !edited) {
    return unexpected(edited.error());
  }
  if (auto edited = edit_hooks(*settings, *quoted, remove, outcome.changes); !edited) {
    return unexpected(edited.error());
  }
  if (auto edited = edit_permission(*settings, remove, outcome.changes); !edited) {
    return unexpected(edited.error());
  }
  if (auto saved = save(*servers); !saved) return unexpected(saved.error());
  if (auto saved = save(*settings); !saved) {
    put_back(*servers);
    return unexpected(saved.error() + "; " + path_text(servers->path) + " was put back as it was");
  }
  return outcome;
}

Result<SetupOutcome, std::string> setup_result(const fs::path& dir, bool remove) {
  const auto program = current_executable();
  if (!program) return unexpected(std::string("cannot find kiv's own program file"));
  give_new_files_the_users_modes();
  return setup_project(dir, *program, remove);
}

}  // namespace kiv
