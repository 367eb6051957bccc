#pragma once
// The writing side of a perch's inbox, as a session (or a receiver of an older kiv) writes it:
// kiv itself only reads and takes inbox files (common/inbox_files.h), so the tests put messages
// there with this. A file is written under a hidden temporary name ending in ".part", put on
// disk, and only then renamed to its ".msg" name; ".msg" names sort in the order of the calls.

#include <filesystem>
#include <string>

#include "common/outcomes.h"
#include "common/result.h"

namespace kiv::testing {

struct StagedMessage {
  std::filesystem::path part;   // the hidden temporary file, already on disk
  std::filesystem::path final;  // the ".msg" name it gets when published
};

// Writes the message under a new temporary name in `inbox` (which must exist) and has it put on
// disk, but does not publish it. The ".msg" name is chosen now.
Result<StagedMessage, std::string> stage_message(const std::filesystem::path& inbox,
                                                 const InboxMessage& message);

// Stages the message, then renames it to its ".msg" name and puts the directory entry on disk:
// the message's ".msg" file, durable. Many threads may store at once.
Result<std::filesystem::path, std::string> store_message(const std::filesystem::path& inbox,
                                                         const InboxMessage& message);

}  // namespace kiv::testing
