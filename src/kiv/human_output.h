#pragma once
// What the command line shows a person: the lines of each command's outcome, the tables of list
// and the doctor, the messages of inbox, join and ring, and the words of what went wrong. Every
// function only makes text; the caller writes it. A text for standard output or standard error
// ends with its line feed; a join line (which the join's writers end) has none.
//
// Ids, names, details and bodies come from the file system, other processes and senders: they
// are shown through `printable`, so that they can neither break the layout nor drive the
// terminal. The JSON forms are not made here: they are outcomes' to_json, as they are.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/outcomes.h"
#include "kiv/doctor.h"
#include "kiv/ring.h"
#include "kiv/setup.h"

namespace kiv {

// Colour for a person at a terminal only, and never when NO_COLOR (set and not empty) or a
// dumb TERM asks for none.
bool use_colour();

// `text` with its control characters escaped: a line feed as \n, a tab as \t, the others and
// DEL as \xHH. Everything else, UTF-8 included, stays as it is.
std::string printable(std::string_view text);

// "kiv VERSION" and, on a line of its own, the SQLite library's version; no final line feed.
std::string version_lines(std::string_view version);

// ---- Standard output ----

std::string send_text(const SendOutcome& outcome);
// The answer's body with its line breaks, or what came instead; `timeout_seconds` as given.
std::string ring_text(const RingRun& run, double timeout_seconds);
// A table with a header row, online perches first, columns as wide as their widest cell
// (counted in characters), never truncated. With `colour` the header is bold and "yes" online
// green.
std::string list_text(const ListOutcome& outcome, bool colour);
// The same kind of table for who: each perch's activity and since when ("-" where the session
// never said), and whether it is online.
std::string who_text(const WhoOutcome& outcome, bool colour);
std::string stop_text(const StopOutcome& outcome);
// One row per check (its status word, name and detail), then the summary, which points to
// --fix when this run was without it and a row can be repaired.
std::string doctor_text(const DoctorReport& report, bool fix, bool colour);
// Each message with its sender, ids, time and way, a blank line between them; "No messages."
// when there is none and nothing failed.
std::string inbox_text(const InboxOutcome& outcome);
std::string whoami_text(const WhoamiOutcome& outcome);
std::string setup_text(const SetupOutcome& outcome, const std::filesystem::path& dir, bool remove);

// ---- A join's lines ----

std::string joined_line(std::string_view id, std::string_view address);
std::string join_message_line(const InboxMessage& message);
std::string left_line(std::string_view id);
// What the join's writers themselves say on standard error when they could not show everything:
// standard output was closed (the join leaves), or so many lines were left out. These end with
// their line feed.
std::string output_closed_line();
std::string messages_not_shown_line(std::size_t count);
std::string problems_not_shown_line(std::size_t count);

// ---- Standard error ----

// "kiv: " and the text, made printable.
std::string problem_line(std::string_view text);
// The same without a line feed, for a join's writers.
std::string join_problem_line(std::string_view text);
// A fatal error's text as it was raised.
std::string fatal_line(std::string_view what);
std::string send_failure_line(std::string_view target, std::string_view error);
std::string ring_failure_line(std::string_view target, std::string_view error);
std::string made_perch_line(std::string_view id);
std::string no_perch_line(std::string_view id);
// What was handed on could not be removed: `what` may be shown again.
std::string not_finished_line(std::string_view error, std::string_view what);

// Standard output took nothing; `done` is what stands all the same, when there is such a thing.
std::string output_lost_line(std::string_view done);
// What stands of a send or a ring whose output is lost: the message went (or the question, with
// where its answer is); empty when nothing went.
std::string send_done_text(const SendOutcome& outcome);
std::string ring_done_text(const RingOutcome& outcome);
std::string stop_done_text(const StopOutcome& outcome);
std::string setup_done_text(const SetupOutcome& outcome);

}  // namespace kiv
