// A progress line that fits the terminal: its width, and texts cut to fit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrel {

// Columns of the terminal on fd, or 80 when it does not say.
std::size_t TerminalColumns(int fd);

// Columns that UTF-8 text takes: East Asian wide characters take two,
// combining marks none, others one. Invalid bytes count one each.
std::size_t DisplayColumns(std::string_view utf8);

// The text cut to at most columns columns by dropping its start (a path's
// end says most), with "..." in front when cut. Never splits a character or
// an escape of EscapeForText ("\xNN", "\|", ...).
std::string FitFromTheEnd(std::string_view utf8, std::size_t columns);

// The progress line for a terminal of the given width: "counts: path", the
// path escaped as text output escapes it and cut from its start to fit
// within one column less than the width (only the counts when the path
// would get less than eight columns).
std::string ProgressLine(const std::string& counts, std::string_view nativePath, std::size_t columns);

}  // namespace vestrel
