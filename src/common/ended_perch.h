#pragma once
// Removing the perch of an agent session that has ended with nothing waiting in it, so that the
// sessions that end (every headless run is one) do not each leave a perch behind for ever.
//
// Senders reach a perch at any moment and take no lock, so the perch is first moved aside, to a
// name in the kivery that no perch id can have: from then on a sender that looks for it finds no
// perch, and one that found it just before and stores its message after the move makes a new
// perch of that name, whose spool keeps the message for the session that comes back. The place
// aside is then looked at again, once nothing can reach it by its name any more, and removed only
// when nothing reached it meanwhile (a sender that had its spool open when it moved); a message
// that did brings the perch back to its name. Two steps, so that the second looks again after
// whatever happened between them.

#include <filesystem>
#include <optional>

namespace kiv {

struct AsidePerch {
  std::filesystem::path perch;  // its place under its id, to which it may come back
  std::filesystem::path aside;  // where it is meanwhile
};

// Moves the perch directory aside when nothing holds it and nothing waits in it: no process holds
// its lock (a join) or its waiter's (a session's idle hook), its inbox has no message file and its
// spool no row that waits. None when it
// stays where it is: it is not a directory of its own (a link stays), something holds it or waits
// in it, or the move fails (on Windows while a sender has its spool open).
std::optional<AsidePerch> set_perch_aside(const std::filesystem::path& perch);

enum class AsideEnd {
  Removed,    // nothing reached it meanwhile: it is gone
  Restored,   // a message reached it: it is back under its id, the message in it
  LeftAside,  // a message reached it, and neither it nor its messages could come back
};

// The second step: looks at the place aside again and removes it when nothing waits there (its
// spool is closed to every writer first, see retire_empty_spool), or brings it back under its
// id. When a new perch has taken the id meanwhile, the messages waiting aside are sent to it
// (with their ids) and the place aside goes; when that fails too, it is left aside.
AsideEnd remove_set_aside(const AsidePerch& aside);

}  // namespace kiv
