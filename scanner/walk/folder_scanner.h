// The Scanner: a walk depth-first over a folder tree, one content check per
// candidate file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/search/signature_search.h"
#include "scanner/walk/candidate_file.h"
#include "scanner/walk/exclude_pattern.h"
#include "scanner/walk/file_type_filter.h"
#include "scanner/walk/masks.h"
#include "scanner/walk/scan_host.h"

namespace vestrel {

// Size in bytes from the file's directory entry (following a link to a file),
// or -1 when it cannot be found.
std::int64_t FileSizeOf(const std::string& nativePath);

class CheckPool;
class DeepSignatures;
class IncrementalScan;

// A scan's settings beyond the window's fixed ones.
struct ScanOptions {
  // Worker threads that load and check candidates (see Scanner).
  unsigned jobs = 1;
  // Candidates of this many bytes or more are skipped as too large.
  std::int64_t sizeLimit = kSizeLimit;
  // Files and folders left out (a folder that is left out is not entered),
  // as patterns of the file-type mask syntax (any case of a-z):
  // - one without "/" is tested against the name alone, at any depth:
  //   "cache" leaves out every file or folder named cache, "*.log" every
  //   name ending in .log;
  // - one with "/" is tested against the whole path below the scan root
  //   ("cache/x.php" under "/www" for "/www/cache/x.php"), so
  //   "uploads/tmp" is that one folder and "*/uploads/tmp" any such below
  //   the top; a leading "/" only anchors ("/cache": the top folder cache);
  // - a trailing "/" makes it leave out folders only ("logs/").
  // They are parsed once, when the Scanner is made; a malformed one throws
  // its MaskError when reached (check with CompiledMask::error beforehand).
  std::vector<std::u16string> excludes;
  // The deep pass's signatures (built from the same list as the index), or
  // null to scan without the deep pass.
  const DeepSignatures* deep = nullptr;
  // Whether a file reached through a symbolic link that leads out of the
  // scanned folder is read (else it is skipped as LinkOutside). Links to
  // folders are never followed either way.
  bool followLinks = false;
  // An incremental re-scan: a candidate it lets pass over is not read
  // (ScanHost::CandidateUnchanged), and every file checked whole is recorded
  // in it. Null: every candidate is read.
  IncrementalScan* incremental = nullptr;
};

// One scan: the hits it found, in walk order.
//
// With one job, each candidate is loaded and checked on the walk's own thread
// before the walk goes on (the window's way). With more, the walk hands the
// candidates to that many worker threads, a few files per worker at most, and
// takes the results back in walk order: the host sees the same calls with the
// same values in the same order, only a candidate's result may come after
// later candidates were shown. Every host call is made on the walk's thread.
class Scanner {
 public:
  Scanner(ScanHost& host, const SignatureIndex& index, unsigned jobs = 1);
  Scanner(ScanHost& host, const SignatureIndex& index, const ScanOptions& options);
  // The matchers a check needs, made by the caller.
  struct Matchers {
    const SignatureIndex* index = nullptr;
    const DeepSignatures* deep = nullptr;  // null: no deep pass
  };
  // The same with the matchers made only when the first candidate needs a
  // check (build is called once, on the walk's thread; what it returns must
  // outlive the Scanner): a re-scan that passes over every file never pays
  // for them. The options' deep is ignored.
  Scanner(ScanHost& host, std::function<Matchers()> build, const ScanOptions& options);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Walks folder (a native path; trailing "/" optional) and checks every
  // candidate matching the ";"-separated mask text. Throws MaskError for a
  // malformed mask that a path reaches. Every folder the walk cannot enter
  // or read whole, the root too, is reported (FolderSkipped); an empty
  // folder path is no folder and ends the walk at once. Symbolic links to
  // folders are never followed; a file reached through a link is read only
  // when what was opened lies inside folder (else it is skipped as
  // LinkOutside), unless the options' followLinks.
  void ScanFolder(const std::string& folder, std::u16string_view masks, bool recurse = true);
  // The same with the masks parsed beforehand (FileTypeFilter::Parse), so a
  // caller can report a malformed one before the walk.
  void ScanFolder(const std::string& folder, const FileTypeFilter& isCandidate, bool recurse = true);

  // Checks one file as a candidate, whatever its name (a file named on a
  // command line), wherever a link leads it. The size limit still holds.
  void ScanFile(const std::string& file);

  const std::vector<Hit>& hits() const { return hits_; }
  // How many files and folders each of the options' excludes left out so
  // far, in their order (a pattern that never matched may be a typo).
  const std::vector<std::size_t>& excludeMatches() const { return excludeMatches_; }
  // The signature of the most recent hit.
  const std::u16string& lastSignature() const { return lastSignature_; }

 private:
  void ScanLevel(const std::string& folder, const FileTypeFilter& isCandidate, bool recurse);
  // Makes the matchers and the pool, once.
  void EnsureMatchers();
  // What an incremental scan's look at a candidate settles before any
  // read: it passes over unread, or it cannot be read at all (a link to
  // nothing, a pipe or device, too large), which needs no matcher either.
  struct Settled {
    bool unchanged = false;
    std::optional<CandidateCheck::Outcome> notRead;
  };
  Settled SettleUnread(const std::string& nativePath, const CandidateFolder& folder);
  void DeliverSettled(const std::string& nativePath, const std::u16string& path, const Settled& settled);
  // Returns false when a stop request ends the level that examines it.
  // folder: where the walk found it, or nothing (see CandidateFolder).
  bool ExamineCandidate(const std::string& nativePath, const std::u16string& path,
                        CandidateEntry entry = CandidateEntry::Unknown, CandidateFolder folder = {});
  // Reports one candidate's result to the host.
  void Deliver(const std::string& nativePath, const std::u16string& path, const CandidateCheck& check);
  // Delivers the oldest handed-over file's result; false (without wait)
  // when it is not checked yet.
  bool DeliverOldest(bool wait);
  // Delivers the results of handed-over files in walk order: those already
  // checked, or (with wait) all of them.
  void DeliverFinished(bool wait);

  struct Pending {
    std::string nativePath;
    std::u16string path;
    std::optional<Settled> settled;  // nothing to take from the pool
  };

  // folderBelowRoot: the path of the entry's folder below the root, with
  // its "/" ("" at the top).
  bool Excluded(std::u16string_view name, std::u16string_view folderBelowRoot, bool isFolder);

  ScanHost& host_;
  const SignatureIndex* index_;  // null until EnsureMatchers
  std::function<Matchers()> buildMatchers_;
  ScanOptions options_;
  std::vector<ExcludePattern> excludes_;     // options_.excludes, parsed once
  bool anchoredExcludes_ = false;            // whether any of them needs the path below the root
  std::vector<std::size_t> excludeMatches_;  // per exclude
  std::unique_ptr<CheckPool> pool_;          // null with one job
  std::deque<Pending> pending_;              // handed over, result not yet delivered
  std::vector<Hit> hits_;
  std::u16string lastSignature_;
};

// Decodes a native file name (UTF-8 bytes, possibly invalid) for showing and
// mask matching.
std::u16string DisplayPath(std::string_view nativePath);

}  // namespace vestrel
