#include "kiv/hook.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/activity.h"
#include "common/cancel_signal.h"
#include "common/detached_start.h"
#include "common/directory_lock.h"
#include "common/ended_perch.h"
#include "common/environment.h"
#include "common/files.h"
#include "common/home.h"
#include "common/hub_settings.h"
#include "common/inbox_files.h"
#include "common/paths.h"
#include "common/perch.h"
#include "common/perch_wait.h"
#include "common/process.h"
#include "common/process_exit.h"
#include "common/registry.h"
#include "common/session_cache.h"
#include "common/signals.h"
#include "common/text.h"
#include "kiv/inbox.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The host cuts a hook's output at 10,000 characters; the JSON text stays well within that.
constexpr std::size_t kOutputBudget = 9000;
// Room for a closing note of the messages shown (besides the program's name it holds), and for
// the notes naming the messages too long to show.
constexpr std::size_t kNoteRoom = 100;
constexpr std::size_t kNoticeRoom = 1500;
constexpr std::size_t kMaxNameLength = 24;
// How long a hook waits for a join it asked to leave (the session's at its end, the last run's
// on a take-over) before it ends it (the host gives the session-end hook 1.5 s by default), and
// how often it looks.
constexpr std::chrono::milliseconds kLeaveWait{1000};
constexpr std::chrono::milliseconds kLeaveLook{10};
// How long the session-end hook waits for the session's idle hook to see the session ended and
// let go of the perch, which it then removes.
constexpr std::chrono::milliseconds kWaiterWait{500};
// A join log over this size is started afresh, so a session restarted often keeps it small.
constexpr std::uintmax_t kLogLimit = 1024 * 1024;
constexpr std::size_t kSuffixLengths[] = {6, 10, 16, 32};
// Start times are read on the wall clock afresh for each process (Linux counts them in ticks of
// 10 ms since boot): a parent started in the same tick as its child may read a little later.
constexpr std::chrono::milliseconds kStartSlack{50};
// Longer than any host lets a hook run: the idle hook's wait ends by an event, never by this.
constexpr std::chrono::hours kIdleWaitLimit{24 * 366};

struct Event {
  std::string session_id;
  std::string cwd;     // empty when not given
  std::string source;  // SessionStart: startup, resume, clear, compact, fork
  std::string reason;  // SessionEnd: clear, resume, logout, prompt_input_exit, other
  bool stop_hook_active = false;
};

Result<Event, std::string> parse_event(std::string_view input) {
  const Json json = Json::parse(input, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return unexpected(std::string("the hook's input is not a JSON object"));
  }
  Event event;
  const auto text = [&json](const char* key) -> std::string {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  event.session_id = text("session_id");
  if (!fits_session_cache(event.session_id)) {
    return unexpected(std::string("the hook's input has no usable session_id"));
  }
  event.cwd = text("cwd");
  event.source = text("source");
  event.reason = text("reason");
  const auto active = json.find("stop_hook_active");
  event.stop_hook_active = active != json.end() && active->is_boolean() && active->get<bool>();
  return event;
}

bool is_wrapper(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  static const std::array<const char*, 9> wrappers = {"sh",   "bash",       "dash", "zsh",    "cmd",
                                                      "pwsh", "powershell", "env",  "timeout"};
  return std::find(wrappers.begin(), wrappers.end(), name) != wrappers.end();
}

bool usable_perch_id(std::string_view id) {
  return names_perch(id) && fits_session_cache(id);
}

// The perch whose running join watches `host` (a session cleared or resumed in the same host
// process continues that perch under a new session id).
std::optional<std::string> perch_of_host(const fs::path& kivery, std::uint32_t host) {
  const auto perches = list_perches(kivery);
  if (!perches) return std::nullopt;
  for (const auto& perch : *perches) {
    if (!perch.exact_id || !usable_perch_id(perch.id)) continue;
    const auto record = read_perch_info(perch.path);
    if (record && record->parent_pid == host && holding_process(perch.path, current_pid())) {
      return perch.id;
    }
  }
  return std::nullopt;
}

std::string choose_perch(const fs::path& kivery, const Event& event,
                         std::optional<std::uint32_t> host) {
  const EnvVar kiv = read_env("KIV");
  if (kiv.text && usable_perch_id(*kiv.text)) return *kiv.text;
  if (event.source != "fork") {
    if (auto cached = session_perch(kivery, event.session_id); cached && names_perch(*cached)) {
      return *cached;
    }
    const bool continues =
        event.source == "resume" || event.source == "clear" || event.source == "compact";
    if (continues && host) {
      if (auto of_host = perch_of_host(kivery, *host)) return *of_host;
    }
  }
  std::error_code ec;
  fs::path project = event.cwd.empty() ? fs::current_path(ec) : utf8_path(event.cwd);
  project = project.lexically_normal();
  if (!project.has_filename()) project = project.parent_path();
  const std::string name = path_text(project.filename());
  std::string id;
  for (const std::size_t length : kSuffixLengths) {
    id = fresh_perch_id(name, event.session_id, length);
    if (!entry_exists(*perch_dir(kivery, id))) break;
  }
  return id;
}

// Whether a join holds the perch now: it keeps the perch directory's lock while it runs.
bool join_holds(const fs::path& perch) {
  if (!is_perch_directory(perch)) return false;
  const auto lock = try_lock_directory(perch);
  return lock && !*lock;
}

// Starts `kiv join --state live --watch HOST -- ID` (an id may begin with "-") detached, its
// standard error going to a log under the home. The error when it cannot be started.
Result<void, std::string> start_join(const fs::path& home, const std::string& id,
                                     std::optional<std::uint32_t> host) {
  if (!host) return unexpected(std::string("the host's process was not found"));
  const auto program = current_executable();
  if (!program) return unexpected(std::string("kiv's own program file was not found"));
  const fs::path logs = home / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  const fs::path log = logs / utf8_path("join-" + id + ".log");
  if (fs::file_size(log, ec) > kLogLimit && !ec) fs::remove(log, ec);
  const auto started = start_detached(
      {path_text(*program), "join", "--state", "live", "--watch", std::to_string(*host), "--", id},
      log);
  if (!started) return unexpected(started.error());
  return {};
}

// Asks the perch's join to leave in order, as kiv stop asks, and ends it when it has not left in
// time; returns once it runs no more and the perch's lock is free (a process's main thread shows
// as ended before its last thread has let go of its files), so that a join started next finds
// the perch free.
void make_join_leave(const fs::path& kivery, const std::string& id, const PerchProcess& process) {
  const fs::path perch = *perch_dir(kivery, id);
  const auto await_end = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kLeaveWait;
    while ((perch_process_runs(process) || join_holds(perch)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kLeaveLook);
    }
  };
  ask_to_leave(process.pid);
  await_end();
  if (!perch_process_runs(process)) return;
  terminate_pid(process.pid);
  // A join that was ended leaves its registry row, naming a port anyone may take next.
  (void)unregister_agent(id, process.pid, kivery);
  await_end();
}

enum class Receiving { Started, Running, HeldElsewhere };

// Makes a join receive for the session's perch. A join that holds it stays when it follows this
// host, follows no host (started by hand), or follows another host that still runs (a session
// that shares the perch through KIV). One that follows a host process that has ended is the last
// run's, which looks at its host only once a second: a session resumed in a new host process
// within that second would find it still there and stay offline, so it is made to leave and a
// join that follows this host takes its place. The error when no join could be started.
Result<Receiving, std::string> ensure_join(const fs::path& home, const std::string& id,
                                           std::optional<std::uint32_t> host) {
  const fs::path kivery = kivery_in(home);
  const fs::path perch = *perch_dir(kivery, id);
  if (join_holds(perch)) {
    const auto record = read_perch_info(perch);
    if (!host || !record || !record->parent_pid || *record->parent_pid == *host) {
      return Receiving::Running;
    }
    // The host is judged as the record's parent always is: a process that started after the
    // record was written only has the pid of the one that ended.
    if (is_recorded_pid_alive(*record->parent_pid, perch_entry(perch, PerchEntry::Info))) {
      return Receiving::HeldElsewhere;
    }
    // A lock held with no recorded process running is a join on its way in: it receives.
    const auto process = running_perch_process(perch);
    if (!process) return Receiving::Running;
    make_join_leave(kivery, id, *process);
  }
  if (auto started = start_join(home, id, host); !started) return unexpected(started.error());
  return Receiving::Started;
}

// Single quotes for the shell that reads the environment file: nothing inside is special.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// kiv as the model's shell runs it: its own program by its absolute path, as the hooks run it,
// since the directory it is in need not be on the session's PATH. Naming the program keeps the
// words true wherever the session runs them, with no change to the session's PATH that would
// put the other programs of kiv's directory before the user's.
std::string shell_kiv() {
  const auto program = current_executable();
  if (!program) return "kiv";
  const auto generic = program->generic_u8string();
  return shell_quoted(std::string(generic.begin(), generic.end()));
}

Result<void, std::string> export_variables(const std::string& id) {
  const EnvVar file = read_env("CLAUDE_ENV_FILE");
  if (!file.text || file.text->empty()) return {};
  std::ofstream out(utf8_path(*file.text), std::ios::binary | std::ios::app);
  std::string lines = "export KIV=";
  lines += shell_quoted(id);
  lines += "\nexport LIVE=1\n";
  out << lines;
  out.flush();
  if (!out) return unexpected("cannot write the environment file " + *file.text);
  return {};
}

// The length of `text` once written inside a JSON string.
std::size_t json_length(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace).size() - 2;
}

// The host hands a Stop hook's additionalContext to the model once, as it goes on, and shows the
// user no error (a "decision":"block" reaches the model twice and is shown as a problem). The idle
// hook's text goes to standard error as it is.
std::string hook_output(HookEvent event, const std::string& text) {
  if (event == HookEvent::Idle) return text;
  const char* name = event == HookEvent::SessionStart ? "SessionStart"
                     : event == HookEvent::ToolBatch  ? "PostToolBatch"
                     : event == HookEvent::Stop       ? "Stop"
                                                      : "UserPromptSubmit";
  return Json{{"hookSpecificOutput", {{"hookEventName", name}, {"additionalContext", text}}}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

std::string message_block(const InboxMessage& m) {
  std::string block = "\nFrom ";
  block += m.from.empty() ? std::string("(no sender)") : m.from;
  block += " (message " + m.refs.message_id;
  if (!m.refs.in_reply_to.empty()) block += ", in reply to " + m.refs.in_reply_to;
  block += ") at ";
  block += m.received_at;
  block += ":\n";
  block += m.body;
  block += '\n';
  return block;
}

// The ids of the messages that earlier hooks said were too long to show, one a line.
std::vector<std::string> read_too_long(const fs::path& perch) {
  std::vector<std::string> ids;
  const auto text = read_file(perch_entry(perch, PerchEntry::TooLong));
  if (!text) return ids;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) ids.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

// The most one batch of a hook's take holds: more messages than its output can show, in a few
// hundred kilobytes whatever the backlog.
constexpr TakeBound kHookBatch{.messages = 256, .bytes = std::size_t{512} << 10};

// The messages taken for the perch, as many whole ones as fit the output, in the order they
// arrived; the rest are left. A message that would not fit even alone is passed over, so that
// it holds back none behind it, and left for kiv inbox: the output says so the first time only.
// The take goes batch by batch, keeping only the messages it shows, so that its memory stays
// the same however many wait; every batch is looked at, for the count of those left and the
// ones too long to show.
void show_messages(const fs::path& home, HookEvent event, const std::string& id, HookRun& run) {
  const InboxRequest request{.id = id, .peek = false, .wait = {}, .bound = kHookBatch};
  auto first = inbox_result(home, request);
  if (!first) return;
  InboxOutcome batch = std::move(*first);
  // What the hook keeps: the messages it shows, each with what was taken for it.
  InboxOutcome kept;
  kept.id = batch.id;
  kept.perch = batch.perch;
  kept.spool = batch.spool;
  for (const auto& problem : batch.problems) run.problems.push_back(problem);
  if (batch.failure) run.problems.push_back(*batch.failure);
  if (batch.messages.empty()) {
    run.taken = std::move(kept);
    return;
  }
  std::string text =
      event == HookEvent::Stop ? "kiv: before you stop: messages from other agent sessions arrived "
                                 "for you (perch "
      : event == HookEvent::ToolBatch
          ? "kiv: while you work: messages from other agent sessions arrived for you (perch "
      : event == HookEvent::Idle
          ? "kiv: while you were idle: messages from other agent sessions arrived for you (perch "
          : "kiv: messages from other agent sessions for you (perch ";
  text += id;
  const std::string program = shell_kiv();
  text +=
      "); when an answer is wanted, answer with the kiv MCP send tool with in_reply_to set to the "
      "message's id, or in the shell `" +
      program +
      " send --in-reply-to MESSAGE_ID SENDER MESSAGE`, so that a sender waiting for the answer "
      "gets it.\n";
  const std::size_t frame = hook_output(event, "").size();
  // Room kept for the closing notes about messages left, which name the program too.
  const std::size_t room = kOutputBudget - frame - 2 * (kNoteRoom + json_length(program));
  const std::size_t room_for_one = room - json_length(text);
  const auto sender = [](const InboxMessage& m) {
    return m.from.empty() ? std::string("(no sender)") : m.from;
  };

  const std::vector<std::string> noticed = read_too_long(batch.perch);
  std::vector<std::string> too_long;
  std::string notices;
  std::size_t unlisted = 0;
  std::size_t used = json_length(text);
  std::size_t left = 0;
  std::string blocks;
  for (;;) {
    const auto& messages = batch.messages;
    for (const auto& m : messages) {
      if (json_length(message_block(m)) <= room_for_one) continue;
      too_long.push_back(m.refs.message_id);
      if (std::find(noticed.begin(), noticed.end(), m.refs.message_id) != noticed.end()) continue;
      const std::string line = "\nA message from " + sender(m) + " (message " + m.refs.message_id +
                               ") is too long to show here: `" + program + " inbox` shows it.\n";
      const std::size_t length = json_length(line);
      if (json_length(notices) + length > kNoticeRoom || used + length > room) {
        ++unlisted;
      } else {
        notices += line;
        used += length;
      }
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string block = message_block(messages[i]);
      const std::size_t length = json_length(block);
      if (length > room_for_one) continue;
      // Once one does not fit, the later ones wait too, so that they are shown in order.
      if (left > 0 || used + length > room) {
        ++left;
        continue;
      }
      blocks += block;
      used += length;
      kept.messages.push_back(messages[i]);
      kept.taken_for.push_back(batch.taken_for.at(i));
    }
    if (!batch.more || batch.failure) break;
    batch = inbox_next(batch, request);
    if (batch.failure) run.problems.push_back(*batch.failure);
  }
  for (std::size_t i = 0; i < kept.messages.size(); ++i) run.shown.push_back(i);
  if (too_long != noticed) run.too_long = too_long;
  // Nothing but messages already said to be too long: nothing to say again.
  if (!run.shown.empty() || !notices.empty()) {
    text += blocks;
    text += notices;
    if (unlisted > 0) {
      text += "\n" + std::to_string(unlisted) + " more too long to show here: `" + program +
              " inbox` shows them.\n";
    }
    if (left > 0) {
      text += '\n';
      text += std::to_string(left);
      text += " more waiting: `" + program + " inbox` takes them.\n";
    }
    run.output = hook_output(event, text);
    run.wake = event == HookEvent::Idle;
  }
  run.taken = std::move(kept);
}

// Writes what the session does now into its perch. A hook that starts the session's join makes
// the perch directory when the join has not made it yet; the stop hook writes only into a perch
// that is there, so that a perch removed meanwhile does not come back.
void note_activity(const fs::path& perch, Activity activity, bool make_perch, HookRun& run) {
  if (make_perch) {
    if (auto made = make_directory(perch); !made) {
      run.problems.push_back("cannot create " + path_text(perch) + ": " +
                             (made.error().fault == DirectoryFault::NotADirectory
                                  ? std::string("something else is there")
                                  : made.error().cause));
      return;
    }
  } else if (!is_perch_directory(perch)) {
    return;
  }
  if (auto written = write_activity(perch, activity); !written) {
    run.problems.push_back(written.error());
  }
}

// Nothing waiting costs a directory listing and a look for the spool's marker, which every
// message queued or received writes anew and which goes only once a take has removed the last
// waiting row (a reader that fails or is killed leaves it): the spool itself is opened only when
// the marker says it has something.
bool something_waits(const fs::path& perch) {
  if (!is_perch_directory(perch)) return false;
  return !list_messages(perch_entry(perch, PerchEntry::Inbox)).files.empty() ||
         entry_exists(perch_entry(perch, PerchEntry::HasMessages));
}

HookRun session_start(const fs::path& home, const Event& event) {
  HookRun run;
  const fs::path kivery = kivery_dir(home);
  const auto host = host_process();
  const std::string id = choose_perch(kivery, event, host);
  if (auto remembered = remember_session(kivery, event.session_id, id); !remembered) {
    run.problems.push_back(remembered.error());
  }
  if (auto exported = export_variables(id); !exported) run.problems.push_back(exported.error());

  const std::string program = shell_kiv();
  std::string text = "kiv: this agent session is the perch ";
  text += id;
  // With a hub, sessions of other machines reach this one too: the model is told which machine
  // it is on, as list and who name the machine of each perch joined elsewhere.
  const auto hub = hub_settings_from_environment();
  if (hub && *hub) {
    text += " on the machine " + machine_name() +
            "; other agent sessions, on this machine and on others through the hub " +
            (*hub)->shown + ", reach you by that name.";
  } else {
    text += " on this machine; other agent sessions reach you by that name.";
  }
  text +=
      " Talk to them with the kiv MCP tools, or in the shell, where kiv is " + program +
      " (it need not be on PATH): `" + program + " list` shows the perches, `" + program +
      " send TARGET MESSAGE` sends, `" + program +
      " inbox` takes your messages. Messages that arrive for you are shown to you with the next "
      "prompt, each with its message id; answer one with `" +
      program + " send --in-reply-to MESSAGE_ID SENDER MESSAGE` (the MCP send tool: in_reply_to).";
  const fs::path perch = *perch_dir(kivery, id);
  const auto receiving = ensure_join(home, id, host);
  if (!receiving) {
    run.problems.push_back("cannot start kiv join for " + id + ": " + receiving.error());
    text += " (kiv could not start receiving for this session: messages wait in the spool.)";
  } else if (*receiving == Receiving::HeldElsewhere) {
    text += " Note: another process holds the perch ";
    text += id;
    text += " (set KIV to another id for this session to receive by itself).";
  }
  note_activity(perch, Activity::Idle, true, run);
  run.output = hook_output(HookEvent::SessionStart, text);
  return run;
}

// The prompt, tool-batch and stop hooks. The tool-batch hook runs after every batch of tool
// calls, so it does no more than show what waits: a dead join is started again by the next prompt.
HookRun show_waiting(const fs::path& home, HookEvent event, const Event& input) {
  HookRun run;
  const fs::path kivery = kivery_in(home);
  const auto id = session_perch(kivery, input.session_id);
  if (!id || !names_perch(*id)) return run;
  const fs::path perch = *perch_dir(kivery, *id);
  if (event == HookEvent::Prompt) {
    if (auto receiving = ensure_join(home, *id, host_process()); !receiving) {
      run.problems.push_back("cannot start kiv join for " + *id + ": " + receiving.error());
    }
  }
  // Between tool calls the session is busy already, and that hook writes nothing.
  if (event == HookEvent::Prompt) note_activity(perch, Activity::Busy, true, run);
  if (something_waits(perch)) show_messages(home, event, *id, run);
  // The model goes on with what a stop hook hands over, so the session stays busy; it is idle
  // only once the stop has nothing to hand over. The idle hook beside this one takes nothing
  // while the session is busy, so what waits at the stop reaches the model here, once.
  if (event == HookEvent::Stop && run.output.empty()) {
    note_activity(perch, Activity::Idle, false, run);
  }
  return run;
}

// A stop the host makes after it went on from a stop hook: the session is idle now, and this
// hook hands nothing over, so that the host's going on never repeats (the idle hook takes what
// comes next).
HookRun stop_after_going_on(const fs::path& home, const Event& input) {
  HookRun run;
  const fs::path kivery = kivery_in(home);
  const auto id = session_perch(kivery, input.session_id);
  if (!id || !names_perch(*id)) return run;
  note_activity(*perch_dir(kivery, *id), Activity::Idle, false, run);
  return run;
}

// Waits, at most kWaiterWait, until no idle hook holds the perch's waiter lock.
void await_no_waiter(const fs::path& perch) {
  const fs::path waiter = perch_entry(perch, PerchEntry::Waiter);
  const auto deadline = std::chrono::steady_clock::now() + kWaiterWait;
  for (;;) {
    if (!is_perch_directory(waiter)) return;
    const auto lock = try_lock_directory(waiter);
    if (!lock || *lock || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLeaveLook);
  }
}

// The session has ended, but for a clear, after which it goes on in the same host process with
// its perch. The join that follows this session's host is asked to leave in order, as kiv stop
// asks, and ended when it has not left in time, so that the perch is offline once the hook
// returns; a perch that another process holds is left alone. A perch that nothing waits in is
// then removed (ended_perch.h); one that keeps messages stays, ended. The session cache line
// stays, so a resume gets the same id.
HookRun session_end(const fs::path& home, const Event& input) {
  HookRun run;
  if (input.reason == "clear") return run;
  const fs::path kivery = kivery_in(home);
  const auto id = session_perch(kivery, input.session_id);
  if (!id || !names_perch(*id)) return run;
  const fs::path perch = *perch_dir(kivery, *id);
  if (!is_perch_directory(perch)) return run;
  const auto host = host_process();
  const auto record = read_perch_info(perch);
  const bool ours = host && record && record->parent_pid == *host;
  if (auto process = running_perch_process(perch)) {
    if (!ours) return run;
    make_join_leave(kivery, *id, *process);
  }
  // Written first, so that the session's idle hook, which ends once its session goes on, lets go
  // of the perch before it is removed.
  note_activity(perch, Activity::Ended, false, run);
  await_no_waiter(perch);
  // Nothing waits for the session: its perch goes, so that sessions that end do not each leave
  // one behind. A message that arrives meanwhile keeps it, ended.
  if (const auto aside = set_perch_aside(perch)) {
    if (remove_set_aside(*aside) == AsideEnd::LeftAside) {
      run.problems.push_back("messages reached the perch " + *id +
                             " as it was removed: they wait in " + path_text(aside->aside) +
                             " (kiv inbox does not see them there)");
    }
  }
  return run;
}

// The host's process as the idle hook watches it for its end: CLAUDE_PID, which the host gives
// its hooks, else (missing, or no pid) the nearest ancestor that is no shell. None when that
// process has ended or cannot be watched.
std::optional<ProcessExit> watch_host() {
  const EnvVar given = read_env("CLAUDE_PID");
  if (given.text) {
    if (const auto pid = parse_decimal(*given.text, std::numeric_limits<std::uint32_t>::max());
        pid && *pid > 0) {
      return watch_process_exit(static_cast<std::uint32_t>(*pid));
    }
  }
  const auto host = host_process();
  if (!host) return std::nullopt;
  return watch_process_exit(*host);
}

// Whether the session went on since the waiter started, when the perch's activity read
// `at_start`: its prompt hook wrote it busy, or its end hook ended, anew. The line is compared,
// not its time with a clock: the stop hook that writes it idle runs beside this one, so the
// waiter may still find the busy of the turn that just stopped, which does not count.
bool went_on(const std::optional<PerchActivity>& now,
             const std::optional<PerchActivity>& at_start) {
  if (!now || now->activity == Activity::Idle) return false;
  return !at_start || now->activity != at_start->activity || now->since != at_start->since;
}

// The idle hook: waits, with no look of its own now and then, until a message is there to show
// (taken as the prompt hook takes it), the session goes on, or its host's process ends.
HookRun idle_wait(const fs::path& home, const Event& input) {
  HookRun run;
  const fs::path kivery = kivery_in(home);
  const auto id = session_perch(kivery, input.session_id);
  if (!id || !names_perch(*id)) return run;
  const fs::path perch = *perch_dir(kivery, *id);
  if (!is_perch_directory(perch)) return run;
  // The host starts a waiter at every stop and never waits for one to end before the next.
  const fs::path waiter = perch_entry(perch, PerchEntry::Waiter);
  if (!make_directory(waiter, LinkRule::AsIs)) return run;
  const auto lock = try_lock_directory(waiter);
  if (!lock || !*lock) return run;
  // A waiter that cannot learn of its host's end would outlive it.
  auto host = watch_host();
  if (!host) return run;
  const auto at_start = read_activity(perch);

  CancelSignal done;        // ends the watch of the host once the wait is over
  CancelSignal host_ended;  // ends the wait
  // The thread starts with the termination signals held, so that they reach this thread alone:
  // once it holds them too while it writes, one that comes waits (see kiv hook's command).
  hold_termination_signals();
  std::thread watcher([&] {
    if (wait_for_process_exit(*host, &done, kIdleWaitLimit)) host_ended.raise();
  });
  let_termination_signals_through();
  std::vector<std::string> problems;
  (void)wait_for_arrival(
      perch, std::chrono::steady_clock::now() + kIdleWaitLimit,
      [&] {
        const auto now = read_activity(perch);
        if (went_on(now, at_start)) return true;
        // Still the turn that just stopped: its stop hook hands over what waits now.
        if (now && now->activity == Activity::Busy) return false;
        if (!something_waits(perch)) return false;
        HookRun taken;
        show_messages(home, HookEvent::Idle, *id, taken);
        problems.insert(problems.end(), taken.problems.begin(), taken.problems.end());
        // Nothing to show (another reader was first, or only messages already said to be too
        // long): what this took stays its own while it waits, so no later look takes it again.
        if (!taken.wake) return false;
        run = std::move(taken);
        return true;
      },
      WaitControl{.cancel = &host_ended, .also_entries = {perch_entry_name(PerchEntry::Activity)}});
  done.raise();
  watcher.join();
  run.problems = std::move(problems);
  return run;
}

}  // namespace

std::string fresh_perch_id(std::string_view directory_name, std::string_view session_id,
                           std::size_t suffix_length) {
  std::string name;
  for (const char c : directory_name) {
    const auto u = static_cast<unsigned char>(c);
    const bool kept = std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.';
    if (u < 0x80 && kept) {
      name += c;
    } else if (!name.ends_with('-')) {
      name += '-';
    }
  }
  const auto trim = [](std::string& text) {
    while (!text.empty() && (text.front() == '-' || text.front() == '.')) text.erase(0, 1);
    while (!text.empty() && (text.back() == '-' || text.back() == '.')) text.pop_back();
  };
  trim(name);
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  trim(name);
  if (name.empty()) name = "session";
  std::string suffix;
  for (const char c : session_id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u) != 0 && suffix.size() < suffix_length) {
      suffix += static_cast<char>(std::tolower(u));
    }
  }
  if (suffix.empty()) return name;
  return name + "-" + suffix;
}

std::optional<std::uint32_t> host_process() {
  std::uint32_t child = current_pid();
  auto entry = process_entry(child);
  // A chain of wrappers is short; the bound only guards against a table that loops.
  for (int depth = 0; entry && depth < 64; ++depth) {
    const std::uint32_t parent = entry->parent;
    if (parent <= 1 || parent == child) return std::nullopt;
    const auto parent_entry = process_entry(parent);
    if (!parent_entry) return std::nullopt;
    const auto parent_start = process_start_time(parent);
    const auto child_start = process_start_time(child);
    if (parent_start && child_start && *parent_start > *child_start + kStartSlack) {
      return std::nullopt;
    }
    if (!is_wrapper(parent_entry->name)) return parent;
    child = parent;
    entry = parent_entry;
  }
  return std::nullopt;
}

Result<HookRun, std::string> run_hook(HookEvent event, std::string_view input) {
  // A one-shot run of the host does not end while a hook of its runs.
  if (event == HookEvent::Idle && read_env("CLAUDE_CODE_SESSION_ATTENDED").text == "0") {
    return HookRun{};
  }
  const auto parsed = parse_event(input);
  if (!parsed) return unexpected(parsed.error());
  const fs::path home = qor_home();
  if (event == HookEvent::Stop && parsed->stop_hook_active)
    return stop_after_going_on(home, *parsed);
  if (event == HookEvent::Idle) return idle_wait(home, *parsed);
  if (event == HookEvent::SessionStart) return session_start(home, *parsed);
  if (event == HookEvent::SessionEnd) return session_end(home, *parsed);
  return show_waiting(home, event, *parsed);
}

Result<void, std::string> finish_hook(const HookRun& run) {
  if (!run.taken) return {};
  if (run.too_long) {
    // At worst (the list cannot be written) a later hook says again that a message is too long.
    const fs::path list = perch_entry(run.taken->perch, PerchEntry::TooLong);
    if (run.too_long->empty()) {
      std::error_code ec;
      fs::remove(list, ec);
    } else {
      std::string text;
      for (const auto& message_id : *run.too_long) text += message_id + "\n";
      (void)replace_file(list, text);
    }
  }
  // Messages that did not fit still wait when the shown ones go (this process holds them until
  // it ends), so the marker stays for the next hook.
  return finish_inbox(*run.taken, run.shown);
}

}  // namespace kiv
