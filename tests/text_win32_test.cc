#include <gtest/gtest.h>

#include "common/text.h"

namespace kiv {
namespace {

TEST(TextWin32, PathsAreUtf16) {
  // An unpaired surrogate (possible in a Windows file name) is not Unicode.
  EXPECT_EQ(path_text(std::filesystem::path(std::wstring{L'b', wchar_t(0xD800), L'.'})),
            "b\xEF\xBF\xBD.");
  EXPECT_EQ(path_text(std::filesystem::path(std::wstring{wchar_t(0xDC00)})), "\xEF\xBF\xBD");
  // A pair is one character; UTF-8 text becomes UTF-16, not the narrow code page.
  EXPECT_EQ(path_text(std::filesystem::path(L"\xD83D\xDC26")), "\xF0\x9F\x90\xA6");
  EXPECT_EQ(utf8_path("J\xC3\xB6rg").native(), L"J\x00F6rg");
}

}  // namespace
}  // namespace kiv
