// The content check: decides whether a loaded file's text holds a signature.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/search/match_location.h"
#include "scanner/search/signature_search.h"
#include "scanner/text/text_load.h"

namespace vestrel {

// Which rendering of the file matched: the loaded text, or the re-read
// rich-text rendering that GIF89 texts get as a second attempt, or the deep
// view of the whole file (see deep_pass.h), or its flow view (flow_view.h).
enum class MatchPass { First, Gif89, Deep, Flow };

struct SignatureMatch {
  std::size_t signatureIndex;  // into the SignatureIndex's list
  MatchPass pass;
  // Where it matched in the text of that pass that was searched.
  std::optional<MatchLocation> location = std::nullopt;
  // A flow rule that matched ("flow:request>eval"), reported in place of a
  // signature; empty for a signature (signatureIndex is unused then).
  std::u16string rule = {};
};

// The match of signature number found of the index in the searched text.
SignatureMatch MatchAt(std::size_t found, MatchPass pass, std::u16string_view searchedText,
                       const SignatureIndex& index);

// Runs both passes over the first-pass text of one file (the text as loaded,
// before any case mapping). Returns the first match, or nullopt. A search
// that fails (memory) throws: it is no answer, so the caller reports it. A
// match of the GIF89 pass is placed in the loaded text (line, column, its
// printable text as the excerpt; the rendering's text as the decoded
// excerpt), and, when the file's bytes are given, in them (byteOffset).
std::optional<SignatureMatch> CheckLoadedText(std::u16string_view loadedText, const SignatureIndex& index,
                                              std::string_view fileBytes = {});

// The file-name part of a path: the text after the last "/". (A "\" or ":"
// is an ordinary character of a file name here.)
std::u16string ExtractFileName(std::u16string_view path);

}  // namespace vestrel
