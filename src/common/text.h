#pragma once
// Text from outside (file names, child output, records): UTF-8 checks, lossy decoding and
// trimming by the Unicode White_Space property.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends. Expects valid UTF-8;
// invalid bytes are never trimmed.
std::string_view trim_unicode(std::string_view text);

// As trim_unicode, from the end only.
std::string_view trim_unicode_end(std::string_view text);

// A number written in ASCII decimal digits only (no sign, no blanks, any number of leading
// zeros); none when the text is empty, holds any other character, or is above `max`. Read the
// same way in every locale.
std::optional<std::uint64_t> parse_decimal(
    std::string_view digits, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A path from UTF-8 text (on POSIX the bytes as they stand).
std::filesystem::path utf8_path(std::string_view text);

// The path as UTF-8 text, with anything that is not valid Unicode replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kiv
