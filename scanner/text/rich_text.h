// Rich text (RTF), both ways: the reader the first pass loads rich-text
// files with, and the writer whose rendering the second pass reads back.
// Pure functions over bytes, no file access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestrel {

// Reads rich text (content starting with "{\rtf") and returns its plain text:
// control words, groups and destinations handled; \'xx, \uN and \ucN decoded;
// paragraph and line breaks become CR LF. nullopt when the reader rejects the
// content (it does not start with "{\rtf", or is malformed beyond recovery).
std::optional<std::u16string> ReadRichText(std::string_view bytes);

// The rich-text rendering that the second pass saves: a header naming code
// page 936; "\", "{" and "}" escaped; characters outside ASCII written as
// \'xx bytes of the code page, or \uN? where the code page has none; every
// character kept, NUL included (as \'00); line breaks as \par.
std::string RenderRichText(std::u16string_view text);

}  // namespace vestrel
