#pragma once
// Text from outside (file names, child output, records): UTF-8 checks, lossy decoding and
// trimming by the Unicode White_Space property.

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends. Expects valid UTF-8;
// invalid bytes are never trimmed.
std::string_view trim_unicode(std::string_view text);

// Removes ASCII white space (space, tab, CR, LF, VT, FF) from the end only.
std::string_view trim_ascii_end(std::string_view text);

// A path from UTF-8 text (on POSIX the bytes as they stand).
std::filesystem::path utf8_path(std::string_view text);

// The path as UTF-8 text, with anything that is not valid Unicode replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kiv
