// Folders and files the scanning user may not read. The command runs as an
// unprivileged user (root reads everything), so these tests drop to nobody
// when the suite runs as root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "scanner/scanner.h"
#include "tests/support/recording_host.h"

namespace vestrel::hostile {
namespace {

TEST(Permissions, UnreadableEntriesAreCountedAndTheRestIsChecked) {
  if (const auto problem = UnprivilegedRunProblem()) GTEST_SKIP() << *problem;
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/open.php", kFlaggedContent);
  WriteFile(root + "/secret.php", kFlaggedContent, 0000);
  WriteFile(root + "/writeonly.php", kFlaggedContent, 0222);
  // Listable but not enterable: names are seen, the files cannot be opened.
  MakeFolder(root + "/listonly");
  WriteFile(root + "/listonly/a.php", kFlaggedContent);
  WriteFile(root + "/listonly/b.php", kFlaggedContent);
  // Enterable but not listable: nothing inside can be found.
  MakeFolder(root + "/enteronly");
  WriteFile(root + "/enteronly/hidden.php", kFlaggedContent);
  // Neither.
  MakeFolder(root + "/locked");
  WriteFile(root + "/locked/c.php", kFlaggedContent);
  // A readable folder beside them is walked as usual.
  MakeFolder(root + "/deep");
  MakeFolder(root + "/deep/ok");
  WriteFile(root + "/deep/ok/d.php", kFlaggedContent);
  ASSERT_EQ(chmod((root + "/listonly").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root + "/enteronly").c_str(), 0111), 0);
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0000), 0);
  const std::string signatures = WriteSignatureList(folder);

  const RunResult run = RunCliUnprivileged({"scan", "--signatures", signatures, "--masks", "*.php", root});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 1) << run.err;
  const auto summary = ParseSummary(run.err);
  ASSERT_TRUE(summary) << run.err;
  EXPECT_EQ(summary->candidates, 6);  // open, secret, writeonly, a, b, d
  EXPECT_EQ(summary->loaded, 2);      // open, d
  EXPECT_EQ(summary->unreadable, 4);
  EXPECT_EQ(summary->flagged, 2);
  std::vector<std::string> lines = Lines(run.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{root + "/deep/ok/d.php|" + kMarker, root + "/open.php|" + kMarker}));
}

// The same tree walked by the engine as an unprivileged user: every folder it
// cannot open is reported by name, the root too, and every file it cannot
// open; nothing is passed over.
TEST(Permissions, FoldersThatCannotBeEnteredAreReported) {
  if (const auto problem = UnprivilegedRunProblem()) GTEST_SKIP() << *problem;
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/open.php", kFlaggedContent);
  WriteFile(root + "/secret.php", kFlaggedContent, 0000);
  MakeFolder(root + "/listonly");
  WriteFile(root + "/listonly/a.php", kFlaggedContent);
  MakeFolder(root + "/enteronly");
  WriteFile(root + "/enteronly/hidden.php", kFlaggedContent);
  MakeFolder(root + "/locked");
  MakeFolder(root + "/locked/inner");
  WriteFile(root + "/locked/inner/c.php", kFlaggedContent);
  ASSERT_EQ(chmod((root + "/listonly").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root + "/enteronly").c_str(), 0111), 0);
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0000), 0);
  const std::string closedRoot = folder / "closed";
  MakeFolder(closedRoot, 0000);

  const SignatureIndex index(SignatureList{Utf8Decode(kMarker)});
  const std::optional<std::string> reported = RunForked([&] {
    if (!DropToNobody()) return std::string("cannot become nobody");
    test_support::RecordingHost host;
    Scanner scanner(host, index);
    scanner.ScanFolder(root, u"*.php");
    scanner.ScanFolder(closedRoot, u"*.php");
    std::vector<std::string> lines;
    for (const auto& [path, why] : host.foldersSkipped)
      lines.push_back("folder " + path + ": " + std::string(SkipReasonText(why)));
    for (const auto& [path, why] : host.skipped)
      lines.push_back("file " + path + ": " + std::string(SkipReasonText(why)));
    for (const Hit& hit : host.hits) lines.push_back("hit " + hit.nativePath);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  });
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, "file " + root +
                           "/listonly/a.php: unreadable\n"
                           "file " +
                           root +
                           "/secret.php: unreadable\n"
                           "folder " +
                           closedRoot +
                           "/: folder unreadable\n"
                           "folder " +
                           root +
                           "/enteronly/: folder unreadable\n"
                           "folder " +
                           root +
                           "/locked/: folder unreadable\n"
                           "hit " +
                           root + "/open.php\n");
}

TEST(Permissions, AnUnreadableDatabaseFlagsNothingAndSaysSo) {
  if (const auto problem = UnprivilegedRunProblem()) GTEST_SKIP() << *problem;
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/x.php", kFlaggedContent);
  WriteFile(folder / "db.dll", "0123456789ABCDEF\r\n", 0000);
  const RunResult run = RunCliUnprivileged({"scan", "--database", folder / "db.dll", root});
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("cannot read the database"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vestrel::hostile
