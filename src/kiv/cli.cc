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
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/environment.h"
#include "common/fatal.h"
#include "common/home.h"
#include "common/message_id.h"
#include "common/outcomes.h"
#include "common/paths.h"
#include "common/records.h"
#include "common/signals.h"
#include "common/text.h"
#include "kiv/doctor.h"
#include "kiv/hook.h"
#include "kiv/human_output.h"
#include "kiv/inbox.h"
#include "kiv/join.h"
#include "kiv/join_output.h"
#include "kiv/list.h"
#include "kiv/mcp.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "kiv/setup.h"
#include "kiv/stop.h"
#include "kiv/who.h"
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
// The idle hook hands messages over: the host shows its standard error to the model and wakes it.
constexpr int kExitWake = 2;
constexpr const char* kHelpHint = "Run with --help for more information.";

// `code` once what went to standard output got there. Otherwise says so on standard error, with
// `done`, what stands all the same, when there is such a thing: then kExitNotShown, else 1.
int output_written(int code, const std::string& done = {}) {
  std::cout.flush();
  if (std::cout) return code;
  std::cerr << output_lost_line(done);
  return done.empty() ? kExitFailed : kExitNotShown;
}

int finish_send(const Result<SendOutcome, std::string>& result, const std::string& target,
                bool json) {
  if (!result) {
    std::cerr << send_failure_line(target, result.error());
    return kExitFailed;
  }
  const SendOutcome& outcome = *result;
  std::cout << (json ? to_json(outcome) + '\n' : send_text(outcome));
  const bool went = outcome.status == SendStatus::Sent || outcome.status == SendStatus::Queued;
  return output_written(went ? kExitOk : kExitFailed, send_done_text(outcome));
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
    if (!json) output.note(joined_line(*id, address));
  };
  events.message = [&](const InboxMessage& m) {
    output.message(json ? message_json(m) : join_message_line(m));
  };
  events.problem = [&output](const std::string& text) { output.note(join_problem_line(text)); };
  const auto refused = join_refusal(request);
  const auto result = refused ? Result<void, JoinFailure>(unexpected(*refused))
                              : join_perch(qor_home(), request, events);
  if (!result) {
    const std::string text = join_problem_line(result.error().message);
    if (result.error().kind == JoinFailureKind::Usage) {
      output.finish(text + '\n' + kHelpHint);
      return kExitUsage;
    }
    output.finish(text);
    return kExitFailed;
  }
  output.finish(json ? std::string() : left_line(*id));
  return kExitOk;
}

int run_inbox(const std::optional<std::string>& id_option, double wait_seconds, bool peek,
              bool json) {
  const auto id = id_or_kiv(id_option);
  if (!id) return usage_error("inbox requires an ID or $KIV");
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(wait_seconds * 1000));
  // Taken in batches and written as it goes, so that its memory is a batch's, whatever waits.
  const InboxRequest request{.id = *id, .peek = peek, .wait = wait, .bound = kTakeBatch};
  // An id that names no perch is refused before the home is found, and so made.
  auto result = names_perch(*id)
                    ? inbox_result(qor_home(), request)
                    : Result<InboxOutcome, InboxFailure>(unexpected(InboxFailure::NotAPerchId));
  if (!result) {
    if (result.error() == InboxFailure::NotAPerchId) {
      return usage_error("\"" + printable(*id) + "\" names no perch");
    }
    std::cerr << no_perch_line(*id);
    return kExitFailed;
  }
  InboxOutcome batch = std::move(*result);
  for (const auto& problem : batch.problems) std::cerr << problem_line(problem);
  // What was taken goes only once its messages are out; a reader that cannot write them leaves
  // them to the next reader. Text is removed batch by batch once written; a JSON document only
  // once it is written whole, since a document cut short shows nothing.
  InboxOutcome written;
  written.perch = batch.perch;
  written.spool = batch.spool;
  bool any = false;
  bool unfinished = false;
  if (json) std::cout << inbox_json_open(*id);
  for (bool first = true;; first = false) {
    if (json) {
      for (const InboxMessage& m : batch.messages) {
        std::cout << (any ? "," : "") << message_json(m);
        any = true;
      }
      for (const auto& file : batch.taken_files) written.taken_files.push_back(file);
      for (const std::int64_t row : batch.taken_rows) written.taken_rows.push_back(row);
    } else if (first || !batch.messages.empty()) {
      if (any) std::cout << '\n';
      std::cout << inbox_text(batch);
      any = any || !batch.messages.empty();
    }
    if (!json) {
      if (output_written(kExitOk) != kExitOk) return kExitFailed;
      if (auto finished = finish_inbox(batch); !finished && !unfinished) {
        std::cerr << not_finished_line(finished.error(), "they");
        unfinished = true;
      }
    }
    if (batch.failure || !batch.more) break;
    batch = inbox_next(batch, request);
  }
  if (json) {
    std::cout << inbox_json_close() << '\n';
    if (output_written(kExitOk) != kExitOk) return kExitFailed;
    if (auto finished = finish_inbox(written); !finished) {
      std::cerr << not_finished_line(finished.error(), "they");
    }
  }
  if (batch.failure) {
    std::cerr << problem_line(*batch.failure);
    return kExitFailed;
  }
  return kExitOk;
}

int run_whoami(bool json) {
  const WhoamiOutcome outcome = whoami_result();
  std::cout << (json ? to_json(outcome) + '\n' : whoami_text(outcome));
  return output_written(kExitOk);
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// The idle hook's messages: on standard error, with exit status 2, which has the host show them
// to the model and wake it. The termination signals are held from before the text is written
// until its messages are gone: a host that ends the hook meanwhile (at its time limit, or as the
// session ends) ends it before anything is taken.
int wake_with(const HookRun& run) {
  hold_termination_signals();
  for (const auto& problem : run.problems) std::cerr << problem_line(problem);
  std::cerr << run.output << '\n';
  std::cerr.flush();
  if (!std::cerr || termination_signal_waiting()) {
    let_termination_signals_through();
    return kExitOk;
  }
  if (auto finished = finish_hook(run); !finished) {
    std::cerr << not_finished_line(finished.error(), "they");
  }
  return kExitWake;
}

// A hook exits 0 even when it has nothing to say; any failure is 1, which the host shows to the
// user without stopping the session (2 would block the prompt); the idle hook exits 2 to wake
// the model with the messages it hands over.
int run_hook_command(const std::string& name) {
  const HookEvent event = name == "session-start"     ? HookEvent::SessionStart
                          : name == "prompt"          ? HookEvent::Prompt
                          : name == "post-tool-batch" ? HookEvent::ToolBatch
                          : name == "idle"            ? HookEvent::Idle
                          : name == "session-end"     ? HookEvent::SessionEnd
                                                      : HookEvent::Stop;
  const auto run = run_hook(event, read_stdin());
  if (!run) {
    std::cerr << problem_line(run.error());
    return kExitFailed;
  }
  if (run->wake) return wake_with(*run);
  for (const auto& problem : run->problems) std::cerr << problem_line(problem);
  // The hook's JSON for the host, as the hook made it.
  if (!run->output.empty()) std::cout << run->output << '\n';
  // What was shown goes only once it is out; a hook that cannot write leaves it waiting.
  if (output_written(kExitOk) != kExitOk) return kExitFailed;
  if (auto finished = finish_hook(*run); !finished) {
    std::cerr << not_finished_line(finished.error(), "they");
  }
  return kExitOk;
}

int run_setup(const std::optional<std::string>& dir_option, bool remove) {
  std::error_code ec;
  const std::filesystem::path dir =
      std::filesystem::absolute(dir_option ? utf8_path(*dir_option) : std::filesystem::path("."),
                                ec)
          .lexically_normal();
  const auto outcome = setup_result(dir, remove);
  if (!outcome) {
    std::cerr << problem_line(outcome.error());
    return kExitFailed;
  }
  std::cout << setup_text(*outcome, dir, remove);
  return output_written(kExitOk, setup_done_text(*outcome));
}

constexpr int kExitNoReply = 4;

int finish_ring_run(const Result<RingRun, RingFailure>& result, const std::string& target,
                    const std::string& from, double timeout_seconds, bool json) {
  if (!result) {
    std::cerr << ring_failure_line(target, result.error().message);
    return result.error().question_sent ? kExitNotShown : kExitFailed;
  }
  const RingRun& run = *result;
  const RingOutcome& outcome = run.outcome;
  if (run.made_perch) std::cerr << made_perch_line(from);
  std::cout << (json ? to_json(outcome) + '\n' : ring_text(run, timeout_seconds));
  int code = kExitFailed;
  switch (outcome.status) {
    case RingStatus::SentAndReplied:
    case RingStatus::Queued:
      code = kExitOk;
      break;
    case RingStatus::NoPerch:
    case RingStatus::EmptyMessage:
      break;
    case RingStatus::NoReply:
      code = kExitNoReply;
      break;
  }
  if (const int shown = output_written(code, ring_done_text(outcome)); shown != code) return shown;
  if (auto finished = finish_ring(run); !finished) {
    std::cerr << not_finished_line(finished.error(), "the answer");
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

// Every command, as the parser knows them.
constexpr std::string_view kCommands[] = {"send", "ring",  "list",   "who",  "stop",  "doctor",
                                          "join", "inbox", "whoami", "hook", "setup", "mcp"};

bool is_command(std::string_view word) {
  return std::find(std::begin(kCommands), std::end(kCommands), word) != std::end(kCommands);
}

// Whether the word may ask for help: "--help" (with a value, too) or a group of short flags
// with an "h" in it. "-" alone is a message word.
bool may_ask_for_help(std::string_view word) {
  if (word.starts_with("--")) return word.starts_with("--help");
  return word.size() > 1 && word[0] == '-' && word.find('h') != std::string_view::npos;
}

// The command that the parser is built for alone: the first argument, when it names a command
// and no later argument names one (which the whole tree could take as that command) or asks for
// help. Else none, and every command is built: no command, an unknown one, help. Every command's
// options cost about half of what a send does in all, and the command that runs needs none of
// the others'.
std::optional<std::string_view> command_alone(const std::vector<std::string>& args,
                                              CommandTree tree) {
  if (tree == CommandTree::Whole || args.size() < 2 || !is_command(args[1])) return std::nullopt;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (is_command(args[i]) || may_ask_for_help(args[i])) return std::nullopt;
  }
  return std::string_view(args[1]);
}

bool ran(const CLI::App* command) {
  return command != nullptr && command->parsed();
}

// The sender (from --from, else from $KIV) and the answered id checked: the exit status of the
// refusal, or none.
std::optional<int> refuse_sender(std::string* from, bool from_option,
                                 const std::string& in_reply_to) {
  // KIV is text from outside like the arguments: what is not Unicode becomes U+FFFD, rather
  // than the whole id being dropped. (send_result decodes the arguments' bytes itself.)
  if (!from_option) *from = read_env("KIV").lossy_text;
  // The sender goes into the frame's marker line: it must name a perch, or be empty.
  if (!from->empty() && !names_perch(*from)) {
    return usage_error(std::string(from_option ? "--from" : "$KIV") + " \"" + printable(*from) +
                       "\" names no perch");
  }
  if (!in_reply_to.empty() && !is_message_id(in_reply_to)) {
    return usage_error("--in-reply-to \"" + printable(in_reply_to) +
                       "\" is not a message id (32 lowercase hex digits)");
  }
  return std::nullopt;
}

int run_send(const std::string& target, const std::string& from, const std::string& in_reply_to,
             const std::vector<std::string>& words, bool json) {
  // The message is read (from standard input when no words are given) before the home is found.
  std::string body = message_body(words);
  return finish_send(
      send_result(qor_home(), {.target = target,
                               .sender = from,
                               .body = std::move(body),
                               .refs = {.message_id = {}, .in_reply_to = in_reply_to}}),
      target, json);
}

// Where the target stands when the command line is a send of words alone, with or without a
// sender before it (`kiv send [--from FROM] TARGET WORDS...`): no other argument that the parser
// could read as an option, as help or as another command, and none empty. The parser reads such
// a line as the sender, the target and the words, so it need not be built: this is the command
// line that hooks and scripts run most, and the parser's options for it cost a sixth of the
// whole send. None for any other line.
std::optional<std::size_t> plain_send_target(const std::vector<std::string>& args,
                                             CommandTree tree) {
  if (command_alone(args, tree) != "send") return std::nullopt;
  const bool from = args.size() > 2 && args[2] == "--from";
  const std::size_t target = from ? 4 : 2;
  if (args.size() < target + 2) return std::nullopt;  // no words: the parser reads stdin
  const auto plain = [](const std::string& arg) { return !arg.empty() && arg[0] != '-'; };
  if (!std::all_of(args.begin() + (from ? 3 : 2), args.end(), plain)) return std::nullopt;
  return target;
}

int run(std::vector<std::string> args, CommandTree tree) {
  if (const auto target = plain_send_target(args, tree)) {
    const bool from_option = *target == 4;
    std::string from = from_option ? args[3] : std::string();
    if (auto refused = refuse_sender(&from, from_option, {})) return *refused;
    return run_send(args[*target], from, {},
                    {args.begin() + static_cast<std::ptrdiff_t>(*target) + 1, args.end()},
                    /*json=*/false);
  }
  CLI::App app{"kiv: find and talk to the other agent sessions on this machine", "kiv"};
  app.set_version_flag("--version", version_text());
  app.require_subcommand(1);
  const std::optional<std::string_view> alone = command_alone(args, tree);
  const auto builds = [&alone](std::string_view name) { return !alone || *alone == name; };

  bool json = false;
  std::string from;
  std::string target;
  std::string in_reply_to;
  std::vector<std::string> words;
  CLI::App* send = nullptr;
  if (builds("send")) {
    send = app.add_subcommand("send", "Send a message to a perch");
    send->add_option("--from", from, "Sender id (default: $KIV)");
    send->add_option("--in-reply-to", in_reply_to, "The message id of the message this answers")
        ->type_name("MESSAGE_ID");
    send->add_flag("--json", json, "Print the outcome as JSON");
    send->add_option("target", target, "The perch to send to")->required();
    send->add_option("message", words, "The message words; none or - reads standard input");
  }

  double ring_timeout = 60;
  CLI::App* ring = nullptr;
  if (builds("ring")) {
    ring = app.add_subcommand("ring", "Send a message to a perch and wait for its answer");
    ring->add_option("--from", from,
                     "The ringer's perch id, where the answer lands (default: $KIV)");
    ring->add_option("--in-reply-to", in_reply_to, "The message id of the message this answers")
        ->type_name("MESSAGE_ID");
    ring->add_option("--timeout", ring_timeout, "Seconds to wait for the answer (default: 60)")
        ->check(CLI::Range(0.0, 31536000.0));
    ring->add_flag("--json", json, "Print the outcome as JSON");
    ring->add_option("target", target, "The perch to ring")->required();
    ring->add_option("message", words, "The message words; none or - reads standard input");
  }

  bool online_only = false, live_only = false, include_morviks = false;
  CLI::App* list = nullptr;
  if (builds("list")) {
    list = app.add_subcommand("list", "List perches, online ones first");
    list->add_flag("--online", online_only, "Only perches that are online");
    list->add_flag("--live", live_only, "Only perches in the live state");
    list->add_flag("--morviks", include_morviks, "Include morvik perches");
    list->add_flag("--json", json, "Print the outcome as JSON");
  }

  CLI::App* who = nullptr;
  if (builds("who")) {
    who = app.add_subcommand("who", "Show which perches are busy, idle or ended, and since when");
    who->add_flag("--json", json, "Print the outcome as JSON");
  }

  std::optional<std::string> stop_id;
  bool all = false;
  CLI::App* stop = nullptr;
  if (builds("stop")) {
    stop = app.add_subcommand("stop", "Stop one perch, or all of them");
    stop->add_option("id", stop_id, "The perch to stop");
    stop->add_flag("--all", all, "Stop every perch");
    stop->add_flag("--json", json, "Print the outcome as JSON");
  }

  bool fix = false;
  CLI::App* doctor = nullptr;
  if (builds("doctor")) {
    doctor = app.add_subcommand("doctor", "Check the health of kiv on this machine");
    doctor->add_flag("--fix", fix, "Repair what can be repaired");
    doctor->add_flag("--json", json, "Print the outcome as JSON");
  }

  std::optional<std::string> perch_id;
  std::string state = "listener";
  std::optional<std::uint32_t> watch_pid;
  CLI::App* join = nullptr;
  if (builds("join")) {
    join = app.add_subcommand("join", "Become a perch and receive its messages");
    join->add_option("id", perch_id, "The perch to become (default: $KIV)");
    std::vector<std::string> states;
    for (const PerchState s : kPerchStates) states.push_back(state_name(s));
    join->add_option("--state", state, "The state recorded for the perch")
        ->check(CLI::IsMember(states))
        ->default_str("listener");
    join->add_flag("--json", json, "Print each message as a line of JSON");
    join->add_option("--watch", watch_pid,
                     "Leave once process PID has ended; it is recorded as the parent pid")
        ->type_name("PID")
        ->check(CLI::Range(1u, 4294967295u));
  }

  double wait_seconds = 0;
  bool peek = false;
  CLI::App* inbox = nullptr;
  if (builds("inbox")) {
    inbox = app.add_subcommand("inbox", "Take the messages waiting for a perch");
    inbox->add_option("id", perch_id, "The perch (default: $KIV)");
    inbox->add_option("--wait", wait_seconds, "Wait up to SECONDS for a first message")
        ->check(CLI::Range(0.0, 86400.0 * 365))
        ->type_name("SECONDS");
    inbox->add_flag("--peek", peek, "Show the messages and leave them waiting");
    inbox->add_flag("--json", json, "Print the messages as JSON");
  }

  CLI::App* whoami = nullptr;
  if (builds("whoami")) {
    whoami = app.add_subcommand("whoami", "Show which perch $KIV names and if it is live");
    whoami->add_flag("--json", json, "Print the outcome as JSON");
  }

  std::string hook_name;
  CLI::App* hook = nullptr;
  if (builds("hook")) {
    hook =
        app.add_subcommand("hook", "Run as a hook of the agent host (its event on standard input)");
    hook->add_option("event", hook_name,
                     "session-start, prompt, post-tool-batch, stop, idle or session-end")
        ->required()
        ->check(CLI::IsMember(
            {"session-start", "prompt", "post-tool-batch", "stop", "idle", "session-end"}));
  }

  std::optional<std::string> setup_dir;
  bool remove = false;
  CLI::App* setup = nullptr;
  if (builds("setup")) {
    setup = app.add_subcommand(
        "setup", "Register kiv's MCP server and hooks with the agent host for a project");
    setup->add_option("dir", setup_dir, "The project directory (default: the current one)");
    setup->add_flag("--remove", remove, "Take kiv's entries out again");
  }

  std::optional<std::string> mcp_id;
  CLI::App* mcp = nullptr;
  if (builds("mcp")) {
    mcp = app.add_subcommand(
        "mcp", "Serve kiv's tools to an agent host (MCP over standard input and output)");
    mcp->add_option("--id", mcp_id,
                    "The perch the server speaks for (default: the session's perch, else $KIV)");
  }

  try {
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  const bool colour = !json && use_colour();
  if (ran(send) || ran(ring)) {
    CLI::App* command = ran(send) ? send : ring;
    if (auto refused = refuse_sender(&from, command->count("--from") > 0, in_reply_to)) {
      return *refused;
    }
  }
  if (ran(send)) return run_send(target, from, in_reply_to, words, json);
  if (ran(ring)) {
    if (from.empty()) return usage_error("ring requires --from or $KIV: the answer needs a perch");
    if (from == target) return usage_error("a perch cannot ring itself");
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ring_timeout * 1000));
    std::string body = message_body(words);
    return finish_ring_run(ring_result(qor_home(), {.target = target,
                                                    .sender = from,
                                                    .body = std::move(body),
                                                    .in_reply_to = in_reply_to,
                                                    .timeout = timeout}),
                           target, from, ring_timeout, json);
  }
  if (ran(list)) {
    const ListOutcome outcome = list_result(
        qor_home(),
        {.online_only = online_only, .live_only = live_only, .include_morviks = include_morviks});
    std::cout << (json ? to_json(outcome) + '\n' : list_text(outcome, colour));
    return output_written(kExitOk);
  }
  if (ran(who)) {
    const WhoOutcome outcome = who_result(qor_home());
    std::cout << (json ? to_json(outcome) + '\n' : who_text(outcome, colour));
    return output_written(kExitOk);
  }
  if (ran(stop)) {
    const auto result =
        stop_result(stop_id ? std::optional<std::string_view>(*stop_id) : std::nullopt, all);
    if (!result) {
      std::cerr << result.error() << '\n' << kHelpHint << '\n';
      return kExitUsage;
    }
    std::cout << (json ? to_json(*result) + '\n' : stop_text(*result));
    for (const auto& text : result->notes) std::cerr << problem_line(text);
    for (const auto& text : result->failures) std::cerr << problem_line(text);
    return output_written(result->failures.empty() ? kExitOk : kExitFailed,
                          stop_done_text(*result));
  }
  if (ran(join)) return run_join(perch_id, state, watch_pid, json);
  if (ran(inbox)) return run_inbox(perch_id, wait_seconds, peek, json);
  if (ran(whoami)) return run_whoami(json);
  if (ran(hook)) return run_hook_command(hook_name);
  if (ran(setup)) return run_setup(setup_dir, remove);
  if (ran(mcp)) {
    if (mcp_id && !names_perch(*mcp_id)) {
      return usage_error("\"" + printable(*mcp_id) + "\" names no perch");
    }
    return run_mcp({.id = mcp_id, .version = KIV_VERSION});
  }
  const DoctorReport report = doctor_report(qor_home(), fix);
  std::cout << (json ? to_json(report.outcome) + '\n' : doctor_text(report, fix, colour));
  return output_written(report.outcome.fail_count > 0 ? kExitFailed : kExitOk);
}

}  // namespace

std::string version_text() {
  return version_lines(KIV_VERSION);
}

int run_cli(std::vector<std::string> args, CommandTree tree) {
  // The layer never catches its fatal errors; the tool reports them and fails.
  try {
    return run(std::move(args), tree);
  } catch (const FatalError& e) {
    std::cerr << fatal_line(e.what());
  } catch (const std::exception& e) {
    std::cerr << fatal_line(e.what());
  }
  return kExitFailed;
}

}  // namespace kiv
