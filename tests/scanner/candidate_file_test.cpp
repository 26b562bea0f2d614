#include "scanner/walk/candidate_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "scanner/files/digest.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using Outcome = CandidateCheck::Outcome;

// What the walk's folder entry said may be out of date by the time the file
// is opened: whatever now stands at the path, a candidate said to be a
// regular file is checked exactly as one the walk knew nothing about.
TEST(CandidateFile, EntryTypeNeverChangesTheOutcome) {
  const test_support::TemporaryTree tree("candidate");
  const SignatureIndex index(SignatureList{u"eval($_post["});
  const std::string shell = tree.Write("shell.php", "<?php eval($_POST['x']);");
  const std::string clean = tree.Write("clean.php", "<?php echo 1;");
  const std::string large = tree.Write("large.php", std::string(2048, 'a'));
  fs::create_symlink(shell, tree / "link_to_shell.php");
  fs::create_directory(tree / "folder.php");
  ASSERT_EQ(mkfifo((tree / "pipe.php").c_str(), 0600), 0);
  fs::create_symlink(tree / "pipe.php", tree / "link_to_pipe.php");
  fs::create_symlink(tree / "missing", tree / "dangling.php");
  const std::string unreadable = tree.Write("unreadable.php", "<?php eval($_POST['x']);");
  chmod(unreadable.c_str(), 0);

  const struct {
    std::string path;
    Outcome outcome;
    bool flagged;
  } cases[] = {
      {shell, Outcome::Checked, true},
      {clean, Outcome::Checked, false},
      {large, Outcome::TooLarge, false},
      {(tree / "link_to_shell.php").string(), Outcome::Checked, true},
      {(tree / "folder.php").string(), Outcome::NotRegular, false},
      {(tree / "pipe.php").string(), Outcome::NotRegular, false},
      {(tree / "link_to_pipe.php").string(), Outcome::NotRegular, false},
      {(tree / "dangling.php").string(), Outcome::Unreadable, false},
      {(tree / "absent.php").string(), Outcome::Unreadable, false},
      // root reads any file
      {unreadable, geteuid() == 0 ? Outcome::Checked : Outcome::Unreadable, geteuid() == 0},
      // opens as a regular file; its first read fails (EIO)
      {"/proc/self/mem", Outcome::ReadFailed, false},
  };
  for (const auto& c : cases) {
    for (const CandidateEntry entry : {CandidateEntry::Unknown, CandidateEntry::Regular}) {
      const CandidateCheck check = CheckCandidateFile(c.path, index, 1024, nullptr, FirstPassPrefilter::Use, entry);
      EXPECT_EQ(check.outcome, c.outcome) << c.path << " entry " << static_cast<int>(entry);
      EXPECT_EQ(check.match.has_value(), c.flagged) << c.path << " entry " << static_cast<int>(entry);
    }
  }
}

// Files read in one go are read whole: sizes around the first read's
// length and the size limit, a hit at the very end of each.
TEST(CandidateFile, HitsAtTheEndOfFilesOfEverySize) {
  const test_support::TemporaryTree tree("candidate");
  const SignatureIndex index(SignatureList{u"eval($_post["});
  const DeepSignatures deep(SignatureList{u"eval($_post["});
  constexpr std::size_t kFirstRead = 48 * 1024;
  for (const std::size_t size : {std::size_t{24}, std::size_t{4095}, kFirstRead - 1, kFirstRead, kFirstRead + 1,
                                 2 * kFirstRead + 7, std::size_t{200000}}) {
    const std::string tail = "eval($_POST[";
    std::string name = "f";  // appended, not concatenated: GCC 12 warns falsely on "f" + std::string
    name += std::to_string(size);
    name += ".php";
    const std::string path = tree.Write(name, std::string(size - tail.size(), ' ') + tail);
    for (const DeepSignatures* withDeep : {static_cast<const DeepSignatures*>(nullptr), &deep}) {
      for (const CandidateEntry entry : {CandidateEntry::Unknown, CandidateEntry::Regular}) {
        const CandidateCheck check =
            CheckCandidateFile(path, index, kSizeLimit, withDeep, FirstPassPrefilter::Use, entry);
        ASSERT_EQ(check.outcome, Outcome::Checked) << size;
        // The window ends after 30,000 characters: past it only the deep
        // pass (which reads the whole file) finds the hit.
        EXPECT_EQ(check.match.has_value(), size <= 30000 || withDeep != nullptr) << size;
      }
    }
  }
}

// A flagged file's digest is of all its bytes, read through the descriptor
// that was checked: also when the check needed only the first bytes, and
// whichever pass found it. A clean file gets none.
TEST(CandidateFile, FlaggedFilesCarryTheDigestOfTheirWholeContent) {
  const test_support::TemporaryTree tree("candidate");
  const SignatureIndex index(SignatureList{u"eval($_post[", u"gif-shell"});
  const DeepSignatures deep(SignatureList{u"eval($_post[", u"gif-shell"});
  const std::string hit = "<?php eval($_POST['x']); ?>";
  const struct {
    std::string name;
    std::string content;
    MatchPass pass;
  } cases[] = {
      {"short.php", hit, MatchPass::First},
      {"long.php", hit + std::string(300000, 'a') + "tail", MatchPass::First},  // the first read decides
      {"first_read_exactly.php", hit + std::string(48 * 1024 - hit.size(), 'b'), MatchPass::First},
      {"deep.php", std::string(40000, ' ') + "<?php eval ( $_POST['x']); ?>" + std::string(70000, 'c'),
       MatchPass::Deep},
      {"picture.gif", std::string("GIF89a\0\0", 8) + "gif-shell" + std::string(1000, '\0'), MatchPass::Gif89},
  };
  for (const auto& c : cases) {
    const std::string path = tree.Write(c.name, c.content);
    const CandidateCheck check = CheckCandidateFile(path, index, kSizeLimit, &deep);
    ASSERT_TRUE(check.match) << c.name;
    EXPECT_EQ(check.match->pass, c.pass) << c.name;
    EXPECT_EQ(LowerHex(check.sha256), LowerHex(Sha256(c.content))) << c.name;
  }
  const CandidateCheck clean = CheckCandidateFile(tree.Write("clean.php", "<?php echo 1;"), index, kSizeLimit, &deep);
  EXPECT_EQ(clean.outcome, Outcome::Checked);
  EXPECT_TRUE(clean.sha256.empty());
}

}  // namespace
}  // namespace vestrel
