#pragma once
// The message files of a perch's inbox (PerchEntry::Inbox of paths.h): one ".msg" file per
// message that reached the perch, holding one compact JSON object
// {"from":...,"body":...,"received_at":...,"via":"tcp"|"spool"}.
//
// kiv reads and takes these files; it does not write them. Their writer (the perch's session,
// or the receiver of an older kiv) writes a file under a hidden temporary name ending in ".part",
// has it put on disk and only then renames it to its ".msg" name, so a reader never sees half a
// message. ".msg" names sort in the order the messages arrived. A reader takes a file by renaming
// it to a hidden name of its own first ("<name>.taken-<pid>"), so that of several readers exactly
// one gets it; a file taken by a reader that died before it was done (or whose pid now names
// another process) counts as waiting again. The hidden name holds the reader's pid and process
// identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcomes.h"
#include "common/result.h"
#include "common/spool.h"

namespace kiv {

// The message record (InboxMessage) and its JSON (message_json) are the outcomes module's.

// A waiting row of the perch's spool as readers show it: its arrival to the millisecond when the
// receiver recorded one, else the second it was queued.
InboxMessage spooled_inbox_message(const SpooledMessage& row);

// Reads the JSON object of a message file: the four keys with texts (via "tcp" or "spool");
// other keys are ignored. None for anything else.
std::optional<InboxMessage> parse_message_json(std::string_view text);

// ---- What a writer left ---------------------------------------------------------------------

// Publishes the staged files that hold a whole message, left behind by a writer that ended
// between staging and publishing, and removes the others (cut short while being written). Only
// the process that holds the perch (or a reader while none does) may call this. Returns how many
// it published.
std::size_t recover_staged_messages(const std::filesystem::path& inbox);

// ---- Reading -------------------------------------------------------------------------------

struct InboxFile {
  std::filesystem::path path;  // where the file is now
  std::string name;            // its ".msg" name, the sort key among files
  InboxMessage message;
};

struct InboxListing {
  std::vector<InboxFile> files;         // in name order
  std::vector<std::string> unreadable;  // names of ".msg" files that hold no message
};

// The messages waiting in the inbox: regular ".msg" files (extension exactly "msg"), and files
// taken by a reader whose process is gone. Files that cannot be read as a message are left where
// they are and named in `unreadable`. An inbox that is missing, is a link or cannot be listed
// gives an empty listing.
InboxListing list_messages(const std::filesystem::path& inbox);

// Takes a listed file by renaming it to a hidden name of this process. None when another reader
// took it first (or it is gone); otherwise the taken file's path, to remove once the message
// has been handed on. The error when the file is there but may not be taken.
Result<std::optional<std::filesystem::path>, std::string> take_message_file(const InboxFile& file);

// Gives a taken file its ".msg" name back, for every reader again; the error's text when it
// cannot be renamed.
Result<void, std::string> release_taken_file(const std::filesystem::path& taken);

// Removes a taken file (best effort).
void remove_taken_file(const std::filesystem::path& taken);

}  // namespace kiv
