/*
 * Each check returns nothing when the scan may go on, or a refusal whose reason is the short label
 * text and whose message, if any, is for a box. The checks show nothing and change no state, so
 * the caller decides when to run them and how to report the result.
 */
#include "app/scan_checks.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/window_messages.h"
#include "scanner/scanner.h"
#include "signatures/list_limits.h"

namespace vestrel {

std::optional<ScanRefusal> CheckSignatures(const LoadedSignatures& loaded, const std::string& databaseFile) {
  const QString reason = QString::fromUtf16(kDatabaseUnusableText);
  if (loaded.source == DatabaseSource::Unreadable) return ScanRefusal{reason, DatabaseUnreadableMessage(databaseFile)};
  // Comes before the empty test: a list whose lines all failed to decode has no signatures either,
  // and would be reported as merely empty.
  if (MostLinesUndecodable(loaded))
    return ScanRefusal{reason, DatabaseMostlyUndecodableMessage(databaseFile, loaded.lines, loaded.undecodableLines)};
  if (loaded.signatures.empty()) return ScanRefusal{reason, DatabaseEmptyMessage(databaseFile)};
  const SignatureList& list = loaded.signatures;
  const auto every =
      std::find_if(list.begin(), list.end(), [](const std::u16string& s) { return MatchesEveryFile(s); });
  if (every != list.end()) {
    // Shows the signature only up to its first NUL; without one, find gives npos and substr keeps
    // it whole.
    const std::u16string_view shown = std::u16string_view(*every).substr(0, every->find(u'\0'));
    // The position counts from 1 in the loaded list, so index 0 is reported as 1.
    return ScanRefusal{reason, DatabaseMatchesEveryFileMessage(
                                   databaseFile, static_cast<std::size_t>(every - list.begin()) + 1,
                                   QString::fromUtf16(shown.data(), static_cast<qsizetype>(shown.size())))};
  }
  return std::nullopt;
}

QString LeftOutLinesWarning(const LoadedSignatures& loaded, const std::string& databaseFile) {
  if (loaded.undecodableLines == 0) return {};
  return DatabasePartlyUndecodableMessage(databaseFile, loaded.lines, loaded.undecodableLines,
                                          loaded.signatures.size());
}

std::optional<ScanRefusal> CheckScanFolder(const std::string& root, const QString& caption) {
  if (root.empty()) {
    const QString reason = caption.isEmpty() ? QString::fromUtf16(kNoFolderSelectedText) : NotAFolderText(caption);
    return ScanRefusal{reason, {}};
  }
  std::error_code error;
  // With the error_code overload, a path that cannot be examined gives false instead of throwing,
  // and is refused like a missing folder.
  if (!std::filesystem::is_directory(root, error)) return ScanRefusal{QString::fromUtf16(kFolderMissingText), {}};
  return std::nullopt;
}

std::optional<ScanRefusal> CheckMasks(std::u16string_view maskText) {
  for (const std::u16string& mask : ExtractStrings(maskText)) {
    try {
      // CheckMask reports a malformed mask by throwing; the first throw ends the loop, so later
      // masks go unchecked.
      CheckMask(mask);
    } catch (const MaskError& error) {
      return ScanRefusal{QString::fromUtf16(kBadMaskText),
                         BadMaskMessage(QString::fromStdU16String(mask), error.position())};
    }
  }
  return std::nullopt;
}

}  // namespace vestrel
