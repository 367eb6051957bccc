#pragma once
// Windows passes a child its arguments as one command line, which the child splits again by the
// rules of CommandLineToArgvW and the C runtime. This quotes an argument list so that every
// argument (blanks, quotes and backslashes included) arrives as it was. Pure text, so it is
// available and testable on every OS.

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// One argument, quoted when it is empty or holds a blank, tab, line break or double quote.
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the arguments quoted and joined by single blanks.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace kiv
