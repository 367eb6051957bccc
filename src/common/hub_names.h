#pragma once
// The names a perch has on the hub. NATS subjects split at "." and take "*" and ">" as wildcards,
// and key-value keys allow only [-/_=.A-Za-z0-9], while a perch id may hold almost anything: an
// id made only of ASCII letters, digits, "-" and "_" is its own name there, and any other is "="
// followed by the lowercase hex of its UTF-8 bytes, which no such id can be. Hub users are named
// the same way. A perch's and a user's names are always whole tokens of a subject, so that a
// hub's permissions can grant or deny a perch, and hold each user to subjects of its own.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The hub's name of `id` (of a perch, or of a hub user): never empty; the empty text (the user
// of a hub that has no users) is "=".
std::string hub_name(std::string_view id);

// The id a hub name stands for; none for a text hub_name never gives.
std::optional<std::string> id_of_hub_name(std::string_view name);

// Messages for the perch `id`, which the hub user `holder` holds, from the hub user `sender` go
// on "kiv.msg.<holder>.<id>.<sender>" into the holder's own stream "KIV_MSG_<holder>", which the
// perch's durable consumer "<id>" there takes by "kiv.msg.<holder>.<id>.*". Everything that
// reads a user's messages (the stream, its consumers' API subjects and acknowledgements, and the
// replies to the user's requests, under "_INBOX_<user>") carries the user as a whole token or a
// literal part of a name, so that a hub's configuration can keep it to that user alone.
std::string message_subject(std::string_view holder, std::string_view id, std::string_view sender);
std::string message_filter(std::string_view holder, std::string_view id);
std::string message_stream(std::string_view holder);
std::string consumer_name(std::string_view id);
std::string inbox_prefix(std::string_view user);

// The key of a perch's presence and directory entries, written by the hub user that holds it:
// "<id>.<user>", so that a hub's permissions can let each user write only keys of its own.
std::string entry_key(std::string_view id, std::string_view user);
struct EntryKey {
  std::string id;
  std::string user;
};
// The perch and the user of a key entry_key gives; none for any other key.
std::optional<EntryKey> parse_entry_key(std::string_view key);

// The user of a message subject message_subject gives, by its last token: the sender's, which
// the hub's permissions vouch for; none for any other subject.
std::optional<std::string> sender_of_subject(std::string_view subject);

}  // namespace kiv
