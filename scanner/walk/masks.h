// File-type masks: splitting the mask text and testing a path against a mask.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// The window's initial masks.
inline constexpr char16_t kDefaultMasks[] =
    u"*.jpg;*.gif;*.bmp;*.asp;*.aspx;*.php;*.jsp;*.cer;*.inc;*.asa;*.ascx;*.pl;*.cgi";

// The command's default masks: every extension that a stock web server runs
// (Debian's Apache with PHP and SSI, IIS's handler mappings, Tomcat's JSP
// servlet), the include files they pull in, the server's per-folder settings
// that can make any file run, and pictures of every common type (code
// appended to a real picture is still code).
inline constexpr char16_t kCommandDefaultMasks[] =
    u"*.php;*.php3;*.php4;*.php5;*.php7;*.phtml;*.pht;*.phar;*.inc;*.shtml;*.shtm;*.stm;"
    u"*.asp;*.aspx;*.asa;*.asax;*.ascx;*.ashx;*.asmx;*.cer;*.cdx;*.cshtml;*.vbhtml;*.svc;"
    u"*.jsp;*.jspx;*.jspf;*.pl;*.cgi;"
    u"*/.htaccess;*/.user.ini;*/web.config;"
    u"*.jpg;*.jpeg;*.jpe;*.jfif;*.gif;*.png;*.bmp;*.ico;*.webp;*.svg;*.tif;*.tiff";

// Raised for a malformed mask. what() is "'<mask>' is an invalid mask at (<n>)"
// with the 1-based position of the offending character.
class MaskError : public std::runtime_error {
 public:
  MaskError(std::u16string mask, int position);
  const std::u16string& mask() const { return mask_; }
  int position() const { return position_; }

 private:
  std::u16string mask_;
  int position_;
};

// Splits text at the separator ';': empty pieces are dropped; CR and LF also
// end a piece; spaces stay part of a piece; a '"' or '\'' starts a quoted run,
// ended by the same mark, inside which ';' does not split (the marks stay).
std::vector<std::u16string> ExtractStrings(std::u16string_view text);

// File-name mask test. "*" = any run, "?" = one character, "[set]" / "[!set]"
// with ranges "a-z" (members up to U+00FF only). a-z compare without regard to
// case. Throws MaskError for an unclosed bracket, an empty set, a set that
// begins with "-", or more than 30 "*" groups.
bool MatchesMask(std::u16string_view name, std::u16string_view mask);

// Throws the MaskError that MatchesFileTypes would throw when a path reaches
// this mask (it reports the mask lower-cased); returns when it is well-formed.
void CheckMask(std::u16string_view mask);

struct MaskElement;

// A mask parsed once, for testing many names: Matches gives MatchesMask's
// answer without parsing again. Making one never throws: a malformed mask
// keeps its MaskError, which Matches throws whenever a name reaches it.
class CompiledMask {
 public:
  explicit CompiledMask(std::u16string_view mask);
  ~CompiledMask();
  CompiledMask(const CompiledMask&);
  CompiledMask(CompiledMask&&) noexcept;
  CompiledMask& operator=(const CompiledMask&);
  CompiledMask& operator=(CompiledMask&&) noexcept;

  bool Matches(std::u16string_view name) const;
  // The mask's error, or nullptr when it is well-formed.
  const MaskError* error() const { return error_ ? &*error_ : nullptr; }

 private:
  std::vector<MaskElement> elements_;
  std::optional<MaskError> error_;
};

// True when some mask of the list matches the lower-cased path (the whole
// path, not just the file name), testing in list order.
bool MatchesFileTypes(std::u16string_view path, const std::vector<std::u16string>& masks);

}  // namespace vestrel
