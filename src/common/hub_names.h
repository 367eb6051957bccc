#pragma once
// The names a perch has on the hub. NATS subjects split at "." and take "*" and ">" as wildcards,
// and key-value keys allow only [-/_=.A-Za-z0-9], while a perch id may hold almost anything: an
// id made only of ASCII letters, digits, "-" and "_" is its own name there, and any other is "="
// followed by the lowercase hex of its UTF-8 bytes, which no such id can be. The name is always
// one whole token of a subject, so that a hub's permissions can grant or deny a perch by it.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The hub's name of `id` (of a perch, or of a hub user): never empty; the empty text (the user
// of a hub that has no users) is "=".
std::string hub_name(std::string_view id);

// The id a hub name stands for; none for a text hub_name never gives.
std::optional<std::string> id_of_hub_name(std::string_view name);

// Subjects and names kiv uses on the hub, each with the perch's hub name as one whole token:
// messages for `id` from the hub user `sender_user` go on "kiv.msg.<id>.<sender user>", which
// its durable consumer, named "<id>", takes.
std::string message_subject(std::string_view id, std::string_view sender_user);
std::string message_filter(std::string_view id);  // "kiv.msg.<id>.*"
std::string consumer_name(std::string_view id);   // "<id>"

}  // namespace kiv
