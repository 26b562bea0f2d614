// The first passes' prefilter: one vectorised search of a file's raw bytes
// that rules out most files before their search text is built.
//
// Why it is sound. The first passes search the file's text decoded from the
// code page (no byte-order mark, not rich text), lower-cased, with double
// quotes and ampersands removed and line breaks made CR LF, for each
// signature as "*" + signature + "*". A text that holds a signature holds
// each literal run of it (the parts between "*" and "?"), and so each run of
// printable ASCII characters other than the double quote and the ampersand
// (the key characters). In such a text every ASCII character comes from the
// same ASCII byte, in either case (the code page maps no byte sequence to a
// printable ASCII character, and decodes every non-ASCII run to at least one
// character), unless a character that lower-cases to ASCII occurs: such
// files are a trigger (see below). So when the text holds a key, the file's
// bytes with the double quotes and ampersands taken out hold it too, in
// some case; the whole file is searched, a superset of the window.
//
// Why a context is sound: read outwards from an occurrence of the key, an
// ASCII byte other than CR and LF is one character of the text, itself; a
// line break (CR, LF or CR LF) is CR LF; the reading stops, unable to tell,
// at the first byte outside ASCII. (A byte just beyond the stretch read
// that starts a two-byte character could only take the stretch's first byte
// as its second: that character is then not ASCII, so no key character of
// the context matches it, and "?" passes either way. A NUL ends the text,
// so a context reaching over one cannot be in it; only "?" lets it pass, a
// superset.) The text's line breaks are made CR LF before the quotes and
// ampersands come out, so a CR, a quote and an LF are two line breaks there
// and one in the bytes without quotes: a file with a quote or an ampersand
// right after a CR passes.
//
// Each part of a signature between "*" is searched as it stands, a stretch
// of fixed length ("?" is one character), so the text holds each part, and
// each part's longest run of key characters with the part's characters
// around it. Each part with a run of at least kMinKeyBytes gives a key: that
// run, which must occur, with a context: the stretch around it out to the
// nearest character that is not a key character or "?", which must read so
// around one of its occurrences where the bytes can tell (see ByteKey).
// When no part has such a run, every part's longest
// run of at least kMinShortKeyBytes gives a key. A file passes to the exact
// first passes when every key of some signature holds; it always does when
// its text is not the code page's (a byte-order mark, rich text), when its
// text could start with "gif89" (the second pass searches a rendering of
// it), or when it holds a character that lower-cases to ASCII. Every file
// passes when some signature has no key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/bytefilter/byte_key_matcher.h"
#include "scanner/pattern/signature_list.h"

namespace vestrel {

class LiteralPrefilter {
 public:
  static constexpr std::size_t kMinKeyBytes = 3;
  static constexpr std::size_t kMinShortKeyBytes = 2;

  // cacheFolder: where the compiled matcher is kept between scans (see
  // compiled_database_cache.h); "" compiles it every time.
  explicit LiteralPrefilter(const SignatureList& signatures, const std::string& cacheFolder = {});

  // True only when neither first pass could find any signature in the text
  // of a file with these bytes (the whole file). Thread-safe.
  bool RulesOut(std::string_view fileBytes) const;
  // The same from the first bytes of a longer file: true only when they
  // surely hold the first passes' whole window (see WindowFitsIn) and rule
  // it out.
  bool RulesOutFromPrefix(std::string_view firstBytes) const;
  // Whether the text of a file that starts with these bytes has its first
  // passes' window (kTextWindow characters, quotes and ampersands out)
  // within them: every character of the code page is one byte, or two
  // starting with a byte outside ASCII, so these bytes hold at least as many
  // characters as they have bytes less those outside ASCII, and at least
  // half as many as they have bytes; less the quotes and ampersands, and
  // one character that the end may cut.
  static bool WindowFitsIn(std::string_view firstBytes);

  // The keys of one signature (runs of key characters, lower-cased as the
  // search lower-cases them, with their contexts; see above), or none.
  static std::vector<ByteKey> KeysOf(std::u16string_view signature);

  // Files whose text is not the bytes' code-page text always pass.
  static bool IsCodePageText(std::string_view fileBytes);

  // How many non-empty signatures have no key (any makes every file pass).
  std::size_t keylessCount() const { return keylessCount_; }
  bool passesEverything() const { return matcher_.passesEverything(); }

 private:
  static ByteKeyMatcher Build(const SignatureList& signatures, const std::string& cacheFolder,
                              std::size_t& keylessCount);
  std::size_t keylessCount_ = 0;
  ByteKeyMatcher matcher_;
};

}  // namespace vestrel
