#include "kiv/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/fatal.h"
#include "common/inbox_files.h"
#include "common/outcomes.h"
#include "common/paths.h"
#include "common/platform.h"
#include "common/records.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "kiv/doctor.h"
#include "kiv/hook.h"
#include "kiv/inbox.h"
#include "kiv/join.h"
#include "kiv/join_output.h"
#include "kiv/list.h"
#include "kiv/mcp.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "kiv/setup.h"
#include "kiv/stop.h"
#include "kiv/whoami.h"

#ifndef KIV_VERSION
#define KIV_VERSION "dev"
#endif

namespace kiv {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The command did its job (a message sent or queued, for one), but standard output could not be
// written: not 1, which says that nothing was stored.
constexpr int kExitNotShown = 3;
constexpr const char* kHelpHint = "Run with --help for more information.";

// Colour for a person at a terminal only, and never when NO_COLOR asks for none.
bool use_colour() {
  if (!stdout_is_terminal()) return false;
  const EnvVar no_colour = read_env("NO_COLOR");
  if (no_colour.present && (!no_colour.text || !no_colour.text->empty())) return false;
  const EnvVar term = read_env("TERM");
  return !(term.text && *term.text == "dumb");
}

struct Style {
  bool on = false;
  std::string paint(const std::string& text, const char* code) const {
    return on ? std::string("\x1b[") + code + "m" + text + "\x1b[0m" : text;
  }
};

// Names and details come from the file system and other processes: control characters are
// shown escaped so that they can neither break the layout nor drive the terminal.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Width in characters (code points) of UTF-8 text.
std::size_t text_width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string pad(const std::string& text, std::size_t width) {
  const std::size_t w = text_width(text);
  return w >= width ? text : text + std::string(width - w, ' ');
}

void print_json(const std::string& json) {
  std::cout << json << '\n';
}

// `code` once what went to standard output got there. Otherwise says so on standard error, with
// `done`, what stands all the same, when there is such a thing: then kExitNotShown, else 1.
int output_written(int code, const std::string& done = {}) {
  std::cout.flush();
  if (std::cout) return code;
  std::cerr << "kiv: cannot write standard output" << (done.empty() ? "" : "; ") << done << '\n';
  return done.empty() ? kExitFailed : kExitNotShown;
}

int finish_send(const Result<SendOutcome, std::string>& result, const std::string& target,
                bool json) {
  if (!result) {
    std::cerr << "kiv: message to " << printable(target) << " was not delivered: " << result.error()
              << '\n';
    return kExitFailed;
  }
  const SendOutcome& outcome = *result;
  if (json) print_json(to_json(outcome));
  const std::string who = printable(outcome.target);
  switch (outcome.status) {
    case SendStatus::Sent:
      if (!json) std::cout << "Sent to " << who << ".\n";
      return output_written(kExitOk, "the message was sent to " + who);
    case SendStatus::Queued:
      if (!json) std::cout << "Queued for " << who << " (not live right now).\n";
      return output_written(kExitOk, "the message was queued for " + who);
    case SendStatus::NoPerch:
      if (!json) std::cout << "No perch named " << who << "; nothing sent.\n";
      return output_written(kExitFailed);
    case SendStatus::EmptyMessage:
      if (!json) std::cout << "The message is empty; nothing sent.\n";
      return output_written(kExitFailed);
  }
  return kExitFailed;
}

void print_list(const ListOutcome& outcome, const Style& style) {
  if (outcome.online.empty() && outcome.offline.empty()) {
    std::cout << "No perches.\n";
    return;
  }
  struct Row {
    std::string id, state, pending, online, live;
  };
  std::vector<Row> rows;
  rows.push_back({"ID", "STATE", "PENDING", "ONLINE", "LIVE"});
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& p : *list) {
      rows.push_back({printable(p.id), printable(p.state), std::to_string(p.pending),
                      p.online ? "yes" : "no", p.is_live ? "yes" : "no"});
    }
  }
  std::size_t widths[4] = {};
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], text_width(r.id));
    widths[1] = std::max(widths[1], text_width(r.state));
    widths[2] = std::max(widths[2], text_width(r.pending));
    widths[3] = std::max(widths[3], text_width(r.online));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string online = pad(r.online, widths[3]);
    if (i > 0 && r.online == "yes") online = style.paint(online, "32");
    std::string line = pad(r.id, widths[0]) + "  " + pad(r.state, widths[1]) + "  " +
                       std::string(widths[2] - text_width(r.pending), ' ') + r.pending + "  " +
                       online + "  " + r.live;
    std::cout << (i == 0 ? style.paint(line, "1") : line) << '\n';
  }
}

void print_stop(const StopOutcome& outcome) {
  std::vector<std::string> names;
  for (const auto& id : outcome.stopped) names.push_back(printable(id));
  if (outcome.mode == StopMode::Single) {
    // A perch left as it was is not stopped: only standard error speaks of it.
    if (!names.empty()) std::cout << "Stopped " << names.front() << ".\n";
  } else if (names.empty()) {
    std::cout << "No perches to stop.\n";
  } else {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    std::cout << "Stopped " << names.size() << (names.size() == 1 ? " perch: " : " perches: ")
              << joined << ".\n";
  }
}

void print_doctor(const std::vector<CheckRow>& rows, const DoctorOutcome& outcome, bool fix,
                  const Style& style) {
  std::size_t name_width = 0;
  for (const auto& row : rows) name_width = std::max(name_width, text_width(printable(row.name)));
  bool any_repairable = false;
  for (const auto& row : rows) {
    const std::string word = row.status == CheckStatus::Pass   ? style.paint("pass", "32")
                             : row.status == CheckStatus::Warn ? style.paint("warn", "33")
                                                               : style.paint("FAIL", "1;31");
    std::cout << word << "  " << pad(printable(row.name), name_width) << "  "
              << printable(row.detail) << '\n';
    any_repairable = any_repairable || row.repairable;
  }
  std::cout << "\nsummary: " << outcome.pass_count << " pass, " << outcome.warn_count << " warn, "
            << outcome.fail_count << " fail";
  if (!fix && any_repairable)
    std::cout << " -- run `kiv doctor --fix` to repair what can be repaired";
  std::cout << '\n';
}

// ---- the receiving side: join, inbox, whoami ----

// printable, line by line: a body's line feeds stay line breaks, other controls are escaped.
std::string printable_lines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out += printable(text.substr(start, end - start)) + '\n';
  }
  return out + printable(text.substr(start));
}

// The sender with the message's ids beside it, which an answer names with --in-reply-to.
std::string sender_text(const InboxMessage& m) {
  std::string text = m.from.empty() ? std::string("(no sender)") : printable(m.from);
  text += " (message " + printable(m.refs.message_id);
  if (!m.refs.in_reply_to.empty()) text += ", in reply to " + printable(m.refs.in_reply_to);
  return text + ")";
}

// The id given, else $KIV when it is set and not empty.
std::optional<std::string> id_or_kiv(const std::optional<std::string>& id) {
  if (id) return id;
  const EnvVar kiv = read_env("KIV");
  if (kiv.text && !kiv.text->empty()) return kiv.text;
  return std::nullopt;
}

int usage_error(const std::string& text) {
  std::cerr << "kiv: " << text << '\n' << kHelpHint << '\n';
  return kExitUsage;
}

int run_join(const std::optional<std::string>& id_option, const std::string& state_text,
             std::optional<std::uint32_t> watch_pid, bool json) {
  const auto id = id_or_kiv(id_option);
  if (!id) return usage_error("join requires an ID or $KIV");
  JoinRequest request;
  request.id = *id;
  request.watch_pid = watch_pid;
  if (const auto state = parse_perch_state(state_text)) request.state = *state;
  // Shown through queues of their own: a reader who does not keep up never holds up receiving.
  JoinOutput output;
  JoinEvents events;
  events.can_leave = [&output](std::function<void()> leave) {
    output.on_output_gone(std::move(leave));
  };
  events.joined = [&](const std::string& address) {
    if (!json) {
      output.note("Joined as " + printable(*id) + " on " + address +
                  "; waiting for messages (Ctrl-C to leave).");
    }
  };
  events.message = [&](const InboxMessage& m) {
    output.message(json ? message_json(m)
                        : m.received_at + "  " + sender_text(m) + ": " + printable(m.body));
  };
  events.problem = [&output](const std::string& text) { output.note("kiv: " + printable(text)); };
  const auto result = join_perch(request, events);
  if (!result) {
    const std::string text = "kiv: " + printable(result.error().message);
    if (result.error().kind == JoinFailureKind::Usage) {
      output.finish(text + '\n' + kHelpHint);
      return kExitUsage;
    }
    output.finish(text);
    return kExitFailed;
  }
  output.finish(json ? std::string() : "Left " + printable(*id) + ".");
  return kExitOk;
}

int run_inbox(const std::optional<std::string>& id_option, double wait_seconds, bool peek,
              bool json) {
  const auto id = id_or_kiv(id_option);
  if (!id) return usage_error("inbox requires an ID or $KIV");
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(wait_seconds * 1000));
  const auto result = inbox_result(InboxRequest{.id = *id, .peek = peek, .wait = wait});
  if (!result) {
    if (result.error() == InboxFailure::NotAPerchId) {
      return usage_error("\"" + printable(*id) + "\" names no perch");
    }
    std::cerr << "kiv: no perch named " << printable(*id) << '\n';
    return kExitFailed;
  }
  const InboxOutcome& outcome = *result;
  for (const auto& problem : outcome.problems) std::cerr << "kiv: " << printable(problem) << '\n';
  if (json) {
    print_json(to_json(outcome));
  } else if (outcome.messages.empty() && !outcome.failure) {
    std::cout << "No messages.\n";
  } else {
    for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
      const InboxMessage& m = outcome.messages[i];
      std::cout << (i > 0 ? "\n" : "") << "From " << sender_text(m) << " at " << m.received_at
                << " (" << via_name(m.via) << "):\n"
                << printable_lines(m.body) << '\n';
    }
  }
  // What was taken goes only once the messages are out; a reader that cannot write them leaves
  // them to the next reader.
  if (output_written(kExitOk) != kExitOk) return kExitFailed;
  if (auto finished = finish_inbox(outcome); !finished) {
    std::cerr << "kiv: " << printable(finished.error()) << "; they may be shown again\n";
  }
  if (outcome.failure) {
    std::cerr << "kiv: " << printable(*outcome.failure) << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

int run_whoami(bool json) {
  const WhoamiOutcome outcome = whoami_result();
  if (json) {
    print_json(to_json(outcome));
  } else if (outcome.kiv_id.empty()) {
    std::cout << "$KIV is not set.\n";
  } else {
    std::cout << printable(outcome.kiv_id) << (outcome.is_live ? " (live)" : " (not live)") << '\n';
  }
  return output_written(kExitOk);
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// A hook exits 0 even when it has nothing to say; any failure is 1, which the host shows to the
// user without stopping the session (2 would block the prompt).
int run_hook_command(const std::string& name) {
  const HookEvent event = name == "session-start" ? HookEvent::SessionStart
                          : name == "prompt"      ? HookEvent::Prompt
                                                  : HookEvent::Stop;
  const auto run = run_hook(event, read_stdin());
  if (!run) {
    std::cerr << "kiv: " << printable(run.error()) << '\n';
    return kExitFailed;
  }
  for (const auto& problem : run->problems) std::cerr << "kiv: " << printable(problem) << '\n';
  if (!run->output.empty()) std::cout << run->output << '\n';
  // What was shown goes only once it is out; a hook that cannot write leaves it waiting.
  if (output_written(kExitOk) != kExitOk) return kExitFailed;
  if (auto finished = finish_hook(*run); !finished) {
    std::cerr << "kiv: " << printable(finished.error()) << "; they may be shown again\n";
  }
  return kExitOk;
}

int run_setup(const std::optional<std::string>& dir_option, bool remove) {
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::absolute(dir_option ? utf8_path(*dir_option) : std::filesystem::path("."),
                                ec)
          .lexically_normal();
  const auto program = current_executable();
  if (!program) {
    std::cerr << "kiv: cannot find kiv's own program file\n";
    return kExitFailed;
  }
  // The project's files are the user's, not the home's: they take the user's own modes.
  give_new_files_the_users_modes();
  const auto outcome = setup_project(dir, *program, remove);
  if (!outcome) {
    std::cerr << "kiv: " << printable(outcome.error()) << '\n';
    return kExitFailed;
  }
  if (outcome->changes.empty()) {
    std::cout << "Nothing to change in " << printable(path_text(dir)) << ".\n";
  }
  for (const auto& change : outcome->changes) std::cout << printable(change) << '\n';
  if (!remove && !outcome->changes.empty()) {
    std::cout << "Start the agent session again in " << printable(path_text(dir))
              << " for these to take effect.\n";
  }
  return output_written(kExitOk, outcome->changes.empty() ? "" : "the files were changed");
}

constexpr int kExitNoReply = 4;

int finish_ring_run(const Result<RingRun, RingFailure>& result, const std::string& target,
                    const std::string& from, double timeout_seconds, bool json) {
  if (!result) {
    std::cerr << "kiv: ring of " << printable(target)
              << " failed: " << printable(result.error().message) << '\n';
    return result.error().question_sent ? kExitNotShown : kExitFailed;
  }
  const RingRun& run = *result;
  const RingOutcome& outcome = run.outcome;
  if (run.made_perch) {
    std::cerr << "kiv: made the perch " << printable(from) << " so that the answer can reach it\n";
  }
  if (json) print_json(to_json(outcome));
  const std::string who = printable(outcome.target);
  int code = kExitFailed;
  switch (outcome.status) {
    case RingStatus::SentAndReplied:
      if (!json) std::cout << printable_lines(outcome.reply.value_or("")) << '\n';
      code = kExitOk;
      break;
    case RingStatus::Queued:
      if (!json) std::cout << "Queued for " << who << " (not live right now); no answer awaited.\n";
      code = kExitOk;
      break;
    case RingStatus::NoPerch:
      if (!json) std::cout << "No perch named " << who << "; nothing sent.\n";
      break;
    case RingStatus::EmptyMessage:
      if (!json) std::cout << "The message is empty; nothing sent.\n";
      break;
    case RingStatus::NoReply:
      if (!json) {
        std::cout << "Sent to " << who << " as message " << run.question_id
                  << ", but no answer came within " << timeout_seconds
                  << " s; a later answer waits in the inbox.\n";
      }
      code = kExitNoReply;
      break;
  }
  // The answer leaves the spool only once it is out; a ringer that cannot write it leaves it
  // to the inbox.
  const bool sent =
      outcome.status == RingStatus::SentAndReplied || outcome.status == RingStatus::NoReply;
  const std::string done =
      sent ? "the question was sent to " + who +
                 (outcome.status == RingStatus::SentAndReplied ? "; its answer waits in the inbox"
                                                               : "; no answer came within the time")
      : outcome.status == RingStatus::Queued ? "the question was queued for " + who
                                             : "";
  if (const int shown = output_written(code, done); shown != code) return shown;
  if (auto finished = finish_ring(run); !finished) {
    std::cerr << "kiv: " << printable(finished.error()) << "; the answer may be shown again\n";
  }
  return code;
}

// The MESSAGE words joined by single blanks; none, or "-" alone, reads standard input.
std::string message_body(const std::vector<std::string>& words) {
  if (words.empty() || (words.size() == 1 && words[0] == "-")) return read_stdin();
  std::string body;
  for (const auto& w : words) body += (body.empty() ? "" : " ") + w;
  return body;
}

int run(int argc, char** argv) {
  CLI::App app{"kiv: find and talk to the other agent sessions on this machine", "kiv"};
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1);

  bool json = false;
  std::string from;
  std::string target;
  std::string in_reply_to;
  std::vector<std::string> words;
  CLI::App* send = app.add_subcommand("send", "Send a message to a perch");
  send->add_option("--from", from, "Sender id (default: $KIV)");
  send->add_option("--in-reply-to", in_reply_to, "The message id of the message this answers")
      ->type_name("MESSAGE_ID");
  send->add_flag("--json", json, "Print the outcome as JSON");
  send->add_option("target", target, "The perch to send to")->required();
  send->add_option("message", words, "The message words; none or - reads standard input");

  double ring_timeout = 60;
  CLI::App* ring = app.add_subcommand("ring", "Send a message to a perch and wait for its answer");
  ring->add_option("--from", from, "The ringer's perch id, where the answer lands (default: $KIV)");
  ring->add_option("--in-reply-to", in_reply_to, "The message id of the message this answers")
      ->type_name("MESSAGE_ID");
  ring->add_option("--timeout", ring_timeout, "Seconds to wait for the answer (default: 60)")
      ->check(CLI::Range(0.0, 31536000.0));
  ring->add_flag("--json", json, "Print the outcome as JSON");
  ring->add_option("target", target, "The perch to ring")->required();
  ring->add_option("message", words, "The message words; none or - reads standard input");

  bool online_only = false, live_only = false, include_morviks = false;
  CLI::App* list = app.add_subcommand("list", "List perches, online ones first");
  list->add_flag("--online", online_only, "Only perches that are online");
  list->add_flag("--live", live_only, "Only perches in the live state");
  list->add_flag("--morviks", include_morviks, "Include morvik perches");
  list->add_flag("--json", json, "Print the outcome as JSON");

  std::optional<std::string> stop_id;
  bool all = false;
  CLI::App* stop = app.add_subcommand("stop", "Stop one perch, or all of them");
  stop->add_option("id", stop_id, "The perch to stop");
  stop->add_flag("--all", all, "Stop every perch");
  stop->add_flag("--json", json, "Print the outcome as JSON");

  bool fix = false;
  CLI::App* doctor = app.add_subcommand("doctor", "Check the health of kiv on this machine");
  doctor->add_flag("--fix", fix, "Repair what can be repaired");
  doctor->add_flag("--json", json, "Print the outcome as JSON");

  std::optional<std::string> perch_id;
  std::string state = "listener";
  CLI::App* join = app.add_subcommand("join", "Become a perch and receive its messages");
  join->add_option("id", perch_id, "The perch to become (default: $KIV)");
  std::vector<std::string> states;
  for (const PerchState s : kPerchStates) states.push_back(state_name(s));
  join->add_option("--state", state, "The state recorded for the perch")
      ->check(CLI::IsMember(states))
      ->default_str("listener");
  join->add_flag("--json", json, "Print each message as a line of JSON");
  std::optional<std::uint32_t> watch_pid;
  join->add_option("--watch", watch_pid,
                   "Leave once process PID has ended; it is recorded as the parent pid")
      ->type_name("PID")
      ->check(CLI::Range(1u, 4294967295u));

  double wait_seconds = 0;
  bool peek = false;
  CLI::App* inbox = app.add_subcommand("inbox", "Take the messages waiting for a perch");
  inbox->add_option("id", perch_id, "The perch (default: $KIV)");
  inbox->add_option("--wait", wait_seconds, "Wait up to SECONDS for a first message")
      ->check(CLI::Range(0.0, 86400.0 * 365))
      ->type_name("SECONDS");
  inbox->add_flag("--peek", peek, "Show the messages and leave them waiting");
  inbox->add_flag("--json", json, "Print the messages as JSON");

  CLI::App* whoami = app.add_subcommand("whoami", "Show which perch $KIV names and if it is live");
  whoami->add_flag("--json", json, "Print the outcome as JSON");

  std::string hook_name;
  CLI::App* hook =
      app.add_subcommand("hook", "Run as a hook of the agent host (its event on standard input)");
  hook->add_option("event", hook_name, "session-start, prompt or stop")
      ->required()
      ->check(CLI::IsMember({"session-start", "prompt", "stop"}));

  std::optional<std::string> setup_dir;
  bool remove = false;
  CLI::App* setup = app.add_subcommand(
      "setup", "Register kiv's MCP server and hooks with the agent host for a project");
  setup->add_option("dir", setup_dir, "The project directory (default: the current one)");
  setup->add_flag("--remove", remove, "Take kiv's entries out again");

  std::optional<std::string> mcp_id;
  CLI::App* mcp = app.add_subcommand(
      "mcp", "Serve kiv's tools to an agent host (MCP over standard input and output)");
  mcp->add_option("--id", mcp_id,
                  "The perch the server speaks for (default: the session's perch, else $KIV)");

  try {
    std::vector<std::string> args = program_arguments(argc, argv);
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  const Style style{.on = !json && use_colour()};
  if (send->parsed() || ring->parsed()) {
    CLI::App* command = send->parsed() ? send : ring;
    const bool from_option = command->count("--from") > 0;
    // KIV is text from outside like the arguments: what is not Unicode becomes U+FFFD, rather
    // than the whole id being dropped. (send_result decodes the arguments' bytes itself.)
    if (!from_option) from = read_env("KIV").lossy_text;
    // The sender goes into the frame's marker line: it must name a perch, or be empty.
    if (!from.empty() && !names_perch(from)) {
      return usage_error(std::string(from_option ? "--from" : "$KIV") + " \"" + printable(from) +
                         "\" names no perch");
    }
    if (!in_reply_to.empty() && !is_message_id(in_reply_to)) {
      return usage_error("--in-reply-to \"" + printable(in_reply_to) +
                         "\" is not a message id (32 lowercase hex digits)");
    }
  }
  if (send->parsed()) {
    return finish_send(send_result(target, from, message_body(words),
                                   MessageRefs{.message_id = {}, .in_reply_to = in_reply_to}),
                       target, json);
  }
  if (ring->parsed()) {
    if (from.empty()) return usage_error("ring requires --from or $KIV: the answer needs a perch");
    if (from == target) return usage_error("a perch cannot ring itself");
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ring_timeout * 1000));
    return finish_ring_run(ring_result({.target = target,
                                        .sender = from,
                                        .body = message_body(words),
                                        .in_reply_to = in_reply_to,
                                        .timeout = timeout}),
                           target, from, ring_timeout, json);
  }
  if (list->parsed()) {
    const ListOutcome outcome = list_result(online_only, live_only, include_morviks);
    json ? print_json(to_json(outcome)) : print_list(outcome, style);
    return output_written(kExitOk);
  }
  if (stop->parsed()) {
    const auto result =
        stop_result(stop_id ? std::optional<std::string_view>(*stop_id) : std::nullopt, all);
    if (!result) {
      std::cerr << result.error() << '\n' << kHelpHint << '\n';
      return kExitUsage;
    }
    json ? print_json(to_json(*result)) : print_stop(*result);
    for (const auto& text : result->notes) std::cerr << "kiv: " << printable(text) << '\n';
    for (const auto& text : result->failures) std::cerr << "kiv: " << printable(text) << '\n';
    return output_written(result->failures.empty() ? kExitOk : kExitFailed,
                          result->stopped.empty() ? "" : "the perches listed were stopped");
  }
  if (join->parsed()) return run_join(perch_id, state, watch_pid, json);
  if (inbox->parsed()) return run_inbox(perch_id, wait_seconds, peek, json);
  if (whoami->parsed()) return run_whoami(json);
  if (hook->parsed()) return run_hook_command(hook_name);
  if (setup->parsed()) return run_setup(setup_dir, remove);
  if (mcp->parsed()) {
    if (mcp_id && !names_perch(*mcp_id)) {
      return usage_error("\"" + printable(*mcp_id) + "\" names no perch");
    }
    return run_mcp({.id = mcp_id, .version = KIV_VERSION});
  }
  const std::vector<CheckRow> rows = doctor_rows(fix);
  const DoctorOutcome outcome = to_doctor_outcome(rows);
  json ? print_json(to_json(outcome)) : print_doctor(rows, outcome, fix, style);
  return output_written(outcome.fail_count > 0 ? kExitFailed : kExitOk);
}

}  // namespace

// The first line is the program and its version alone, the form that tools reading a version
// expect; the SQLite library follows on a line of its own.
std::string version_text() {
  return std::string("kiv ") + KIV_VERSION + "\nSQLite " + sqlite_library_version();
}

int run_cli(int argc, char** argv) {
  // The layer never catches its fatal errors; the tool reports them and fails.
  // A reader that has gone is said on standard error, with what stands all the same (a message
  // already sent), rather than ending the command unheard.
  ignore_broken_pipes();
  try {
    return run(argc, argv);
  } catch (const FatalError& e) {
    std::cerr << "kiv: " << e.what() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "kiv: " << e.what() << '\n';
  }
  return kExitFailed;
}

}  // namespace kiv
