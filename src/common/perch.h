#pragma once
// A perch: a directory directly under the kivery, named by the agent's id, in which the agent's
// session keeps its record ("info.json"), its markers, its inbox and its message spool (their
// names are paths.h's PerchEntry, its record is records.h's). This module walks the kivery, keeps
// join's note of its process and judges whether the session behind a perch still runs; the
// commands keep only their policy. Nothing is cached: every call looks at the file system
// afresh, and every entry may come or go at any time, as the sessions write them without a lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "common/records.h"
#include "common/result.h"

namespace kiv {

// ---- The walk over the kivery ---------------------------------------------------------------

struct PerchDir {
  std::string id;  // the directory's name as text, anything not valid Unicode replaced by U+FFFD
  std::filesystem::path path;
  // Whether `id` is the name exactly. A name that is not valid text has an id that names
  // another directory: a store opened by that id would create a stray perch.
  bool exact_id = true;
};

// Whether `path` is a perch directory: a directory, links followed. Nothing else in the kivery
// (".registry", ".session-cache", any other file, FIFO or link to a file) is ever a perch.
bool is_perch_directory(const std::filesystem::path& path);

// The perch directories directly under the kivery, in the order the file system lists them; a
// directory whose name begins with "." is none (names_perch of paths.h). An entry that the
// listing reports as an error ends the walk there (rather than looping on it). When the kivery
// cannot be listed (no permission, for one), the error names it and the cause.
Result<std::vector<PerchDir>, std::string> list_perches(const std::filesystem::path& kivery);

// Which perches the listings show (kiv list, kiv who): never those whose record is in state
// dralt, zeult or working, nor an offline one without a readable record.
struct PerchSelection {
  bool online_only = false;      // leave out perches that are not online
  bool live_only = false;        // only perches whose record is readable and in state live
  bool include_morviks = false;  // show perches in state morvik too
};

struct ShownPerch {
  PerchDir dir;
  std::optional<InfoJson> record;
  bool online = false;  // is_online
};

// The perches of the kivery that `selection` shows, in ascending byte order of their ids; the
// error of list_perches when the kivery cannot be listed.
Result<std::vector<ShownPerch>, std::string> shown_perches(const std::filesystem::path& kivery,
                                                           const PerchSelection& selection);

// ---- The join's process ---------------------------------------------------------------------

// What kiv join writes beside the record it writes (".join"), so that the record's pid is
// judged by the process's identity (process_identity), which no step of the wall clock changes,
// rather than by the record's modification time. It belongs to a record only while both name
// the same pid and session_id: a record that someone else wrote later is judged without it.
struct JoinProcess {
  std::uint32_t pid = 0;
  std::string identity;    // never empty
  std::string session_id;  // the record's
};

// Writes ".join" whole and on disk; the error when it cannot be written.
Result<void, std::string> write_join_process(const std::filesystem::path& perch,
                                             const JoinProcess& process);
// ".join" when it is there and well formed (a number pid, a non-empty identity); none otherwise.
std::optional<JoinProcess> read_join_process(const std::filesystem::path& perch);

// The new files of the record, ".join" and the ready marker (replacement_files) in the perch:
// only a join writes these, so while a join holds the perch's lock every other one was left by
// a join that was killed while it wrote.
std::vector<ReplacementFile> join_replacement_files(const std::filesystem::path& perch);

// ---- Is the session there? ------------------------------------------------------------------
//
// Three questions, so three rules. Send and list ask whether a perch can be reached now: its
// ready marker says so, and only a recorded process that is gone contradicts it. The doctor asks
// whether a ready marker is stale: it stands only when a recorded process backs it, so a record
// without a numeric pid (or no record) makes it stale. Join asks whether another session holds
// the perch, which only the session's own process can. All judge the record's numeric pid the
// same way: by identity (is_process_running_as) when ".join" belongs to the record, else by
// is_recorded_pid_alive against the record file (a process that started after the record was
// last written is not the one it names). A parent pid is always judged the second way.

// Whether a process the record names runs: its numeric pid or its parent pid. None of them
// (no record, or a text pid and no parent pid) means no.
bool recorded_process_runs(const std::filesystem::path& perch,
                           const std::optional<InfoJson>& record);

// Send's live test and list's online test: the ready marker exists, and the recorded process
// runs or the record names no numeric pid to test. In the last case the marker alone decides and
// is looked at once more, as the session may have removed it meanwhile. The first form reads the
// record after the marker was seen; the second takes a record the caller has read.
bool is_online(const std::filesystem::path& perch);
bool is_online(const std::filesystem::path& perch, const std::optional<InfoJson>& record);

// is_online of the perch `id` under the kivery; never for an id that names no perch.
bool is_perch_online(const std::filesystem::path& kivery, std::string_view id);

// The doctor's test of the ready marker: Absent, Backed by a recorded process that runs, or
// Stale (no recorded process runs).
enum class ReadyMarker { Absent, Backed, Stale };
ReadyMarker ready_marker(const std::filesystem::path& perch);

// Join's test: the process that holds the perch, when it is another than `self`: the ready
// marker exists and the record's numeric pid runs, judged as above. The parent's life
// is not asked: a join that was killed leaves a perch its parent may keep online for senders,
// and joining again from the same parent must work.
std::optional<std::uint32_t> holding_process(const std::filesystem::path& perch,
                                             std::uint32_t self);

// The process of the record's numeric pid (never the parent's), as the record names it: with
// the identity ".join" gives it when ".join" belongs to the record.
struct PerchProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> identity;
  std::filesystem::path record;  // the record file, for a pid judged by its time
};

// The record's process while it runs, judged as above; none when there is none.
std::optional<PerchProcess> running_perch_process(const std::filesystem::path& perch);
// Whether that process still runs, judged as running_perch_process judged it, so that a process
// given its pid later never counts.
bool perch_process_runs(const PerchProcess& process);

// Terminates the process of the record's numeric pid (never the parent's) when it runs, judged
// as above, so that a process another run of that pid never is; nothing when there is none.
// Does not wait.
void terminate_perch_process(const std::filesystem::path& perch);

// ---- Markers --------------------------------------------------------------------------------

// Writes the empty marker file (Ready, HasMessages or Poison), replacing whatever entry is there;
// the error when it cannot be written, for instance because the perch directory is gone.
Result<void, std::string> write_perch_marker(const std::filesystem::path& perch, PerchEntry marker);

// Removes "ready", "poison", ".idle-ready" and ".has-messages", in this order, each on its own,
// and then the entries of "inbox" whose extension is exactly "msg" (not directories); "inbox"
// itself stays, and an inbox that is a link is left alone, as it may lead out of the home.
// Every failure is ignored.
void clear_perch_markers(const std::filesystem::path& perch);

// Removes only the markers that say a session is there: "ready", "poison" and ".idle-ready".
// ".has-messages" and the inbox's files stay, for messages that still wait.
void clear_presence_markers(const std::filesystem::path& perch);

// Whether the perch holds messages that wait for a reader: a ".msg" file in its inbox, or a
// pending row in its spool (a spool that is there and cannot be read counts as holding one).
bool holds_waiting_messages(const std::filesystem::path& perch);

}  // namespace kiv
