// Checks that cannot finish, for want of memory or because a read fails:
// the file is reported as not checked (or flagged, when a pass still found
// its shell), never as checked and clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>

#include "hostile_support.h"
#include "scanner/scanner.h"
#include "tests/support/recording_host.h"

namespace vestrel::hostile {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceIsFree = false;  // the sanitizer reserves terabytes up front
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kAddressSpaceIsFree = false;
#else
constexpr bool kAddressSpaceIsFree = true;
#endif
#else
constexpr bool kAddressSpaceIsFree = true;
#endif

// A page whose shell only the deep pass sees (a blank inside the signature),
// after size bytes of harmless code: its deep view takes megabytes.
std::string DeepOnlyPage(std::size_t size) {
  std::string page = "<?php eval (request('x')); ?>\n";
  while (page.size() < size) page += "<?php echo $i + 1; ?>\n";
  return page;
}

// What one walk over root reported of its single file, as one word.
std::string Verdict(const test_support::RecordingHost& host) {
  if (!host.hits.empty()) return "flagged";
  if (!host.skipped.empty()) return "skipped: " + std::string(SkipReasonText(host.skipped.front().second));
  if (!host.partlyChecked.empty()) return "partly checked";
  if (!host.loaded.empty()) return "clean";
  return "not seen";
}

// The deep pass needs more memory than the process may take at the lower
// limits: whatever the limit, the file is flagged or reported as not
// checked. (The limits step through the point where the read still fits
// and the deep view no longer does.)
TEST(FailingChecks, ACheckShortOfMemoryIsNeverTakenForClean) {
  if (!kAddressSpaceIsFree) GTEST_SKIP() << "a sanitized build cannot run under an address-space limit";
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  WriteFile(root + "/big.php", DeepOnlyPage(1000 * 1000));
  MakeFolder(folder / "warm");
  WriteFile(folder / "warm/small.php", DeepOnlyPage(2000));
  const SignatureList signatures{u"eval(request("};
  const SignatureIndex index(signatures);
  const DeepSignatures deep(signatures);
  ScanOptions options;
  options.deep = &deep;
  // Everything built on first use is built here, before any limit; the big
  // file itself is read only in the children, so no memory freed by its
  // check is left over for them.
  {
    test_support::RecordingHost host;
    Scanner(host, index, options).ScanFolder(folder / "warm", u"*.php");
    ASSERT_EQ(Verdict(host), "flagged");
  }
  const auto walkWithin = [&](std::size_t headroom) {
    return RunForked([&] {
      if (headroom > 0 && !LimitAddressSpace(headroom)) return std::string("no limit");
      test_support::RecordingHost host;
      try {
        Scanner(host, index, options).ScanFolder(root, u"*.php");
      } catch (const std::bad_alloc&) {
        return std::string("walk failed");  // an error of the scan, never a clean result
      }
      return Verdict(host);
    });
  };
  EXPECT_EQ(walkWithin(0), "flagged");
  bool failedCheckSeen = false;
  for (std::size_t headroom = 256 * 1024; headroom <= 24 * 1024 * 1024; headroom += headroom / 2) {
    const std::optional<std::string> verdict = walkWithin(headroom);
    ASSERT_TRUE(verdict) << "the walk crashed with " << headroom << " bytes to spare";
    EXPECT_NE(*verdict, "clean") << headroom << " bytes to spare";
    EXPECT_NE(*verdict, "not seen") << headroom << " bytes to spare";
    failedCheckSeen = failedCheckSeen || *verdict == "skipped: check failed";
  }
  EXPECT_TRUE(failedCheckSeen) << "no limit made the check fail: the test shows nothing";
}

// A file that opens but cannot be read: /proc/self/mem fails its first read.
// Named on purpose it is read and reported; in a walk, a link to it leads
// out of the scan and is not read at all unless links are followed.
TEST(FailingChecks, AReadThatFailsIsReported) {
  TemporaryTree folder{"hostile"};
  const std::string root = folder / "site";
  MakeFolder(root);
  fs::create_symlink("/proc/self/mem", root + "/mem.php");
  const SignatureIndex index(SignatureList{Utf8Decode(kMarker)});
  for (const bool followLinks : {false, true}) {
    ScanOptions options;
    options.followLinks = followLinks;
    test_support::RecordingHost host;
    Scanner scanner(host, index, options);
    scanner.ScanFolder(root, u"*.php");
    EXPECT_EQ(Verdict(host), followLinks ? "skipped: read failed" : "skipped: link outside the scan");
  }
  test_support::RecordingHost host;
  Scanner(host, index).ScanFile(root + "/mem.php");
  EXPECT_EQ(Verdict(host), "skipped: read failed");
}

}  // namespace
}  // namespace vestrel::hostile
