// Where the database comes from: the program folder's file, written out from
// the embedded copy when missing, or the embedded copy itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scanner/scanner.h"
#include "signatures/database_lines.h"
#include "signatures/embedded_database.h"
#include "signatures/list_limits.h"
#include "signatures/loading.h"
#include "signatures/plain_list.h"
#include "signatures/settings.h"

namespace vestrel {
namespace {

// The number of line breaks (CR LF, LF or CR), an upper bound of the file's
// lines that is cheap to take before decoding.
std::size_t CountLineBreaks(std::string_view bytes) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) ++breaks;
  }
  return breaks;
}

enum class PathState { Missing, Present, Unknown };

// Like the platform's FileExists: a folder is no file. A path that cannot be
// examined (permission denied on the way) is neither present nor missing.
PathState Examine(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? PathState::Missing : PathState::Present;
  if (errno == ENOENT || errno == ENOTDIR) return PathState::Missing;
  return PathState::Unknown;
}

LoadedSignatures FromChecked(CheckedSignatures checked) {
  LoadedSignatures loaded;
  loaded.signatures = std::move(checked.signatures);
  loaded.lines = checked.lines;
  loaded.undecodableLines = checked.undecodableLines;
  loaded.firstUndecodableLines = std::move(checked.firstUndecodableLines);
  return loaded;
}

LoadedSignatures Refused(const std::string& file, std::string problem) {
  LoadedSignatures loaded;
  loaded.source = DatabaseSource::Unreadable;
  loaded.file = file;
  loaded.problem = std::move(problem);
  return loaded;
}

// A list beyond the limits is refused whole: a part of it would scan with
// signatures chosen by where the cut fell.
LoadedSignatures WithinLimits(LoadedSignatures loaded) {
  std::string problem = SignatureLimitProblem(loaded.signatures);
  return problem.empty() ? std::move(loaded) : Refused(loaded.file, std::move(problem));
}

std::string TooManySignatures() {
  return "it holds more than " + std::to_string(kMaxSignatures) + " signatures; a scan takes at most " +
         std::to_string(kMaxSignatures);
}

}  // namespace

bool ReadDatabaseFile(const std::string& path, std::string& bytes, std::string* problem) {
  WholeFile file = ReadWholeFile(path, static_cast<std::size_t>(kMaxDatabaseFileBytes));
  if (!file.ok()) {
    if (problem != nullptr) {
      *problem = file.status == WholeFile::Status::TooLarge
                     ? "too large: more than " + std::to_string(kMaxDatabaseFileBytes) + " bytes"
                     : file.Problem();
    }
    return false;
  }
  bytes = std::move(file.bytes);
  return true;
}

std::string ProgramFolder() {
  std::string path(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

bool ProvisionDatabase(const std::string& programFolder) {
  if (programFolder.empty()) return false;
  const std::string target = programFolder + kDatabaseFileName;
  if (Examine(target) == PathState::Present) return true;

  // Never over a file that appeared meanwhile; readable by every user, as
  // the program folder's other files are.
  WriteOptions options;
  options.replace = false;
  options.mode = 0644;
  options.exactMode = true;
  WriteFileSafely(target, EmbeddedDatabase(), options);
  return Examine(target) == PathState::Present;
}

LoadedSignatures LoadSignatures(const std::string& databaseFile, std::string_view password) {
  LoadedSignatures loaded;
  switch (Examine(databaseFile)) {
    case PathState::Missing:
      // The program folder may be read-only, as installed programs' folders
      // are: scan with the embedded copy rather than with no signatures. The
      // build encrypted it with the default password, whatever the setting.
      loaded =
          FromChecked(*DecryptCheckedSignaturesUpTo(EmbeddedDatabase(), DefaultSettings().databasePassword, SIZE_MAX));
      loaded.source = DatabaseSource::Embedded;
      return loaded;
    case PathState::Unknown: return Refused(databaseFile, std::strerror(errno));
    case PathState::Present: break;
  }
  std::string bytes;
  std::string problem;
  if (!ReadDatabaseFile(databaseFile, bytes, &problem)) return Refused(databaseFile, problem);
  return LoadDatabaseBytes(bytes, password, databaseFile);
}

LoadedSignatures LoadDatabaseBytes(std::string_view bytes, std::string_view password, const std::string& databaseFile) {
  if (const std::size_t lines = CountLineBreaks(bytes); lines > kMaxDatabaseLines) {
    return Refused(databaseFile, "it has " + std::to_string(lines) + " lines; a database has at most " +
                                     std::to_string(kMaxDatabaseLines));
  }
  auto checked = DecryptCheckedSignaturesUpTo(bytes, password, kMaxSignatures);
  if (!checked) return Refused(databaseFile, TooManySignatures());
  LoadedSignatures loaded = FromChecked(std::move(*checked));
  loaded.source = DatabaseSource::File;
  loaded.file = databaseFile;
  return WithinLimits(std::move(loaded));
}

LoadedSignatures LoadPlainSignatures(const std::string& listFile) {
  std::string bytes;
  std::string problem;
  if (!ReadDatabaseFile(listFile, bytes, &problem)) return Refused(listFile, problem);
  return LoadPlainListBytes(bytes, listFile);
}

LoadedSignatures LoadPlainListBytes(std::string_view bytes, const std::string& listFile) {
  // Counted before the list is made, which could cost many times the file.
  std::size_t signatures = 0;
  ForEachPlainListLine(bytes, [&](std::size_t, std::string_view) { ++signatures; });
  if (signatures > kMaxSignatures) return Refused(listFile, TooManySignatures());
  LoadedSignatures loaded;
  loaded.signatures = ReadPlainSignatureList(bytes);
  loaded.lines = loaded.signatures.size();
  loaded.file = listFile;
  return WithinLimits(std::move(loaded));
}

std::string UndecodableLinesWarning(const LoadedSignatures& loaded, std::string_view shownName) {
  if (loaded.undecodableLines == 0) return {};
  const std::string name = !shownName.empty()    ? std::string(shownName)
                           : loaded.file.empty() ? std::string("the built-in signature database")
                                                 : "the signature database '" + loaded.file + "'";
  std::string lines;
  for (const std::size_t line : loaded.firstUndecodableLines) {
    lines += (lines.empty() ? "" : ", ") + std::to_string(line);
  }
  if (loaded.undecodableLines > loaded.firstUndecodableLines.size()) lines += ", ...";
  return std::to_string(loaded.undecodableLines) + " of " + std::to_string(loaded.lines) + " lines of " + name +
         " are empty or do not decrypt to text (line" + (loaded.undecodableLines == 1 ? " " : "s ") + lines +
         "; a wrong password, or a damaged or foreign file?); they are left out";
}

bool MostLinesUndecodable(const LoadedSignatures& loaded) { return loaded.undecodableLines * 2 > loaded.lines; }

}  // namespace vestrel
