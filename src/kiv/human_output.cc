#include "kiv/human_output.h"

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "common/environment.h"
#include "common/sqlite.h"
#include "common/standard_streams.h"
#include "common/text.h"

namespace kiv {
namespace {

std::string paint(bool colour, const std::string& text, const char* code) {
  return colour ? std::string("\x1b[") + code + "m" + text + "\x1b[0m" : text;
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

std::string count_text(std::size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// printable, line by line: a body's line feeds stay line breaks, other controls are escaped.
std::string printable_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    out += printable(text.substr(start, end - start));
    out += '\n';
  }
  out += printable(text.substr(start));
  return out;
}

// The sender with the message's ids beside it, which an answer names with --in-reply-to.
std::string sender_text(const InboxMessage& m) {
  std::string text = m.from.empty() ? std::string("(no sender)") : printable(m.from);
  text += " (message " + printable(m.refs.message_id);
  if (!m.refs.in_reply_to.empty()) text += ", in reply to " + printable(m.refs.in_reply_to);
  return text + ")";
}

}  // namespace

bool use_colour() {
  if (!stdout_is_terminal()) return false;
  const EnvVar no_colour = read_env("NO_COLOR");
  if (no_colour.present && (!no_colour.text || !no_colour.text->empty())) return false;
  const EnvVar term = read_env("TERM");
  return !(term.text && *term.text == "dumb");
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The runs between two controls go in whole (a large take prints every body through here).
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text, start, i - start);
    start = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out.append(text, start);
  return out;
}

// The first line is the program and its version alone, the form that tools reading a version
// expect; the SQLite library follows on a line of its own.
std::string version_lines(std::string_view version) {
  return "kiv " + std::string(version) + "\nSQLite " + sqlite_library_version();
}

// ---- Standard output ----

std::string send_text(const SendOutcome& outcome) {
  const std::string who = printable(outcome.target);
  switch (outcome.status) {
    case SendStatus::Sent:
      return "Sent to " + who + ".\n";
    case SendStatus::Queued:
      return "Queued for " + who + " (not live right now).\n";
    case SendStatus::NoPerch:
      return "No perch named " + who + "; nothing sent.\n";
    case SendStatus::EmptyMessage:
      return "The message is empty; nothing sent.\n";
  }
  return {};
}

std::string ring_text(const RingRun& run, double timeout_seconds) {
  const RingOutcome& outcome = run.outcome;
  const std::string who = printable(outcome.target);
  switch (outcome.status) {
    case RingStatus::SentAndReplied:
      return printable_lines(outcome.reply.value_or("")) + '\n';
    case RingStatus::Queued:
      return "Queued for " + who + " (not live right now); no answer awaited.\n";
    case RingStatus::NoPerch:
      return "No perch named " + who + "; nothing sent.\n";
    case RingStatus::EmptyMessage:
      return "The message is empty; nothing sent.\n";
    case RingStatus::NoReply: {
      // The seconds as the stream writes a double: 60, 0.5, 3.1536e+07.
      std::ostringstream text;
      text << "Sent to " << who << " as message " << run.question_id
           << ", but no answer came within " << timeout_seconds
           << " s; a later answer waits in the inbox.\n";
      return text.str();
    }
  }
  return {};
}

std::string list_text(const ListOutcome& outcome, bool colour) {
  if (outcome.online.empty() && outcome.offline.empty()) return "No perches.\n";
  struct Row {
    std::string id, state, pending, online, live, machine;
  };
  // The machine column only where the hub shows perches of other machines.
  bool machines = false;
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& p : *list) machines = machines || !p.machine.empty();
  }
  std::vector<Row> rows;
  rows.push_back({"ID", "STATE", "PENDING", "ONLINE", "LIVE", "MACHINE"});
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const PerchInfo& p : *list) {
      rows.push_back({printable(p.id), printable(p.state), std::to_string(p.pending),
                      p.online ? "yes" : "no", p.is_live ? "yes" : "no",
                      p.machine.empty() ? "-" : printable(p.machine)});
    }
  }
  std::size_t widths[5] = {};
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], text_width(r.id));
    widths[1] = std::max(widths[1], text_width(r.state));
    widths[2] = std::max(widths[2], text_width(r.pending));
    widths[3] = std::max(widths[3], text_width(r.online));
    widths[4] = std::max(widths[4], text_width(r.live));
  }
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string online = pad(r.online, widths[3]);
    if (i > 0 && r.online == "yes") online = paint(colour, online, "32");
    std::string line = pad(r.id, widths[0]) + "  " + pad(r.state, widths[1]) + "  " +
                       std::string(widths[2] - text_width(r.pending), ' ') + r.pending + "  " +
                       online + "  " +
                       (machines ? pad(r.live, widths[4]) + "  " + r.machine : r.live);
    text += (i == 0 ? paint(colour, line, "1") : line) + '\n';
  }
  return text;
}

std::string who_text(const WhoOutcome& outcome, bool colour) {
  if (outcome.online.empty() && outcome.offline.empty()) return "No perches.\n";
  struct Row {
    std::string id, activity, since, online, machine;
  };
  // The machine column only where the hub shows perches of other machines.
  bool machines = false;
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const PerchActivityInfo& p : *list) machines = machines || !p.machine.empty();
  }
  std::vector<Row> rows;
  rows.push_back({"ID", "ACTIVITY", "SINCE", "ONLINE", "MACHINE"});
  for (const auto* list : {&outcome.online, &outcome.offline}) {
    for (const PerchActivityInfo& p : *list) {
      rows.push_back({printable(p.id), p.activity ? printable(*p.activity) : "-",
                      p.since ? printable(*p.since) : "-", list == &outcome.online ? "yes" : "no",
                      p.machine.empty() ? "-" : printable(p.machine)});
    }
  }
  std::size_t widths[4] = {};
  for (const Row& r : rows) {
    widths[0] = std::max(widths[0], text_width(r.id));
    widths[1] = std::max(widths[1], text_width(r.activity));
    widths[2] = std::max(widths[2], text_width(r.since));
    widths[3] = std::max(widths[3], text_width(r.online));
  }
  std::string text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string online = machines ? pad(r.online, widths[3]) : r.online;
    if (i > 0 && r.online == "yes") online = paint(colour, online, "32");
    std::string line = pad(r.id, widths[0]) + "  " + pad(r.activity, widths[1]) + "  " +
                       pad(r.since, widths[2]) + "  " + online + (machines ? "  " + r.machine : "");
    text += (i == 0 ? paint(colour, line, "1") : line) + '\n';
  }
  return text;
}

std::string stop_text(const StopOutcome& outcome) {
  std::vector<std::string> names;
  for (const auto& id : outcome.stopped) names.push_back(printable(id));
  if (outcome.mode == StopMode::Single) {
    // A perch left as it was is not stopped: only standard error speaks of it.
    return names.empty() ? std::string() : "Stopped " + names.front() + ".\n";
  }
  if (names.empty()) return "No perches to stop.\n";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return "Stopped " + std::to_string(names.size()) +
         (names.size() == 1 ? " perch: " : " perches: ") + joined + ".\n";
}

std::string doctor_text(const DoctorReport& report, bool fix, bool colour) {
  const std::vector<CheckRow>& rows = report.rows;
  const DoctorOutcome& outcome = report.outcome;
  std::size_t name_width = 0;
  for (const auto& row : rows) name_width = std::max(name_width, text_width(printable(row.name)));
  bool any_repairable = false;
  std::string text;
  for (const auto& row : rows) {
    const std::string word = row.status == CheckStatus::Pass   ? paint(colour, "pass", "32")
                             : row.status == CheckStatus::Warn ? paint(colour, "warn", "33")
                                                               : paint(colour, "FAIL", "1;31");
    text +=
        word + "  " + pad(printable(row.name), name_width) + "  " + printable(row.detail) + '\n';
    any_repairable = any_repairable || row.repairable;
  }
  text += "\nsummary: " + std::to_string(outcome.pass_count) + " pass, " +
          std::to_string(outcome.warn_count) + " warn, " + std::to_string(outcome.fail_count) +
          " fail";
  if (!fix && any_repairable) text += " -- run `kiv doctor --fix` to repair what can be repaired";
  return text + '\n';
}

std::string inbox_text(const InboxOutcome& outcome) {
  if (outcome.messages.empty() && !outcome.failure) return "No messages.\n";
  std::string text;
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    const InboxMessage& m = outcome.messages[i];
    if (i > 0) text += '\n';
    text += "From ";
    text += sender_text(m);
    text += " at ";
    text += m.received_at;
    text += " (";
    text += via_name(m.via);
    text += "):\n";
    text += printable_lines(m.body);
    text += '\n';
  }
  return text;
}

std::string whoami_text(const WhoamiOutcome& outcome) {
  if (outcome.kiv_id.empty()) return "$KIV is not set.\n";
  return printable(outcome.kiv_id) + (outcome.is_live ? " (live)" : " (not live)") + '\n';
}

std::string setup_text(const SetupOutcome& outcome, const std::filesystem::path& dir, bool remove) {
  const std::string where = printable(path_text(dir));
  std::string text;
  if (outcome.changes.empty()) text += "Nothing to change in " + where + ".\n";
  for (const auto& change : outcome.changes) text += printable(change) + '\n';
  if (!remove && !outcome.changes.empty()) {
    text += "Start the agent session again in " + where + " for these to take effect.\n";
  }
  return text;
}

// ---- A join's lines ----

std::string joined_line(std::string_view id, std::string_view address) {
  return "Joined as " + printable(id) + " on " + std::string(address) +
         "; waiting for messages (Ctrl-C to leave).";
}

std::string join_message_line(const InboxMessage& message) {
  return message.received_at + "  " + sender_text(message) + ": " + printable(message.body);
}

std::string left_line(std::string_view id) {
  return "Left " + printable(id) + ".";
}

std::string output_closed_line() {
  return "kiv: standard output is closed; leaving\n";
}

std::string messages_not_shown_line(std::size_t count) {
  return "kiv: " + count_text(count, "message") + " not shown; kiv inbox has them\n";
}

std::string problems_not_shown_line(std::size_t count) {
  return "kiv: " + count_text(count, "problem") + " not shown\n";
}

// ---- Standard error ----

std::string problem_line(std::string_view text) {
  return join_problem_line(text) + '\n';
}

std::string join_problem_line(std::string_view text) {
  return "kiv: " + printable(text);
}

std::string fatal_line(std::string_view what) {
  return "kiv: " + std::string(what) + '\n';
}

std::string send_failure_line(std::string_view target, std::string_view error) {
  // The error is kiv's own words (a storage error's text, a refusal), shown as they are.
  return "kiv: message to " + printable(target) + " was not delivered: " + std::string(error) +
         '\n';
}

std::string ring_failure_line(std::string_view target, std::string_view error) {
  return "kiv: ring of " + printable(target) + " failed: " + printable(error) + '\n';
}

std::string made_perch_line(std::string_view id) {
  return "kiv: made the perch " + printable(id) + " so that the answer can reach it\n";
}

std::string no_perch_line(std::string_view id) {
  return "kiv: no perch named " + printable(id) + '\n';
}

std::string not_finished_line(std::string_view error, std::string_view what) {
  return "kiv: " + printable(error) + "; " + std::string(what) + " may be shown again\n";
}

std::string output_lost_line(std::string_view done) {
  return "kiv: cannot write standard output" + std::string(done.empty() ? "" : "; ") +
         std::string(done) + '\n';
}

std::string send_done_text(const SendOutcome& outcome) {
  const std::string who = printable(outcome.target);
  switch (outcome.status) {
    case SendStatus::Sent:
      return "the message was sent to " + who;
    case SendStatus::Queued:
      return "the message was queued for " + who;
    case SendStatus::NoPerch:
    case SendStatus::EmptyMessage:
      break;
  }
  return {};
}

std::string ring_done_text(const RingOutcome& outcome) {
  const std::string who = printable(outcome.target);
  switch (outcome.status) {
    // The answer leaves the spool only once it is out; a ringer that cannot write it leaves it
    // to the inbox.
    case RingStatus::SentAndReplied:
      return "the question was sent to " + who + "; its answer waits in the inbox";
    case RingStatus::NoReply:
      return "the question was sent to " + who + "; no answer came within the time";
    case RingStatus::Queued:
      return "the question was queued for " + who;
    case RingStatus::NoPerch:
    case RingStatus::EmptyMessage:
      break;
  }
  return {};
}

std::string stop_done_text(const StopOutcome& outcome) {
  return outcome.stopped.empty() ? std::string() : "the perches listed were stopped";
}

std::string setup_done_text(const SetupOutcome& outcome) {
  return outcome.changes.empty() ? std::string() : "the files were changed";
}

}  // namespace kiv
