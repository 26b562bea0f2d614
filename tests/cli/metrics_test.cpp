// scan --metrics: the file node_exporter's textfile collector reads. It is
// read back here with a parser of the text format (every sample declared by
// HELP and TYPE, labels unescaped), and its figures are held against the
// scan's own summary; bad names fail before the scan, a failed write after.
#include "cli/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temporary_tree.h"

namespace vestrel {
namespace {

using test_support::ReadFileBytes;
using test_support::RunCli;
using test_support::RunResult;
using test_support::TemporaryTree;

// One line of the file, with its label values already unescaped so that tests compare them with
// plain paths.
struct Sample {
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of a file in the Prometheus text format, by metric name; a
// test failure for every line that is not of the format.
std::map<std::string, std::vector<Sample>> ParseExposition(const std::string& text) {
  std::map<std::string, std::vector<Sample>> samples;
  // Each of the two comment lines adds one, so a metric is fully declared at 2.
  std::map<std::string, int> declared;  // HELP and TYPE seen
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are 7 characters long, so one cut serves for either and leaves the name
      // first.
      const std::string rest = line.substr(7);
      const std::string name = rest.substr(0, rest.find(' '));
      if (line.starts_with("# TYPE ")) {
        // What follows the name still has its leading space. Any type other than gauge fails.
        EXPECT_EQ(rest.substr(name.size()), " gauge") << line;
      }
      ++declared[name];
      continue;
    }
    // A metric name holds no brace, so the first one opens the labels even if a label value has
    // braces too. A blank line ends up here as well and fails.
    const std::size_t brace = line.find('{');
    if (brace == std::string::npos) {
      ADD_FAILURE() << "a sample without labels: " << line;
      continue;
    }
    const std::string name = line.substr(0, brace);
    // For a name not seen before, the index makes an entry of 0, so an undeclared sample fails
    // here instead of throwing.
    EXPECT_EQ(declared[name], 2) << "not declared by HELP and TYPE before its samples: " << line;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << line;
    Sample sample;
    std::size_t at = brace + 1;
    // At the top of each round, at stands on the first character of a label name or on the closing
    // brace. A brace inside a value cannot end the loop, since the inner loop consumes values
    // whole.
    while (at < line.size() && line[at] != '}') {
      const std::size_t equals = line.find("=\"", at);
      // Leaves at on something other than '}', so the check after the loop reports the line.
      if (equals == std::string::npos) break;
      const std::string label = line.substr(at, equals - at);
      std::string value;
      at = equals + 2;
      // Walks to the closing quote one character at a time, because a plain search would stop at
      // an escaped one. The fixture's we"ird\site stands in the file as we\"ird\\site: each
      // backslash takes the next character with it, and the value comes out as the real path.
      for (; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
          const char escaped = line[++at];
          EXPECT_TRUE(escaped == '\\' || escaped == '"' || escaped == 'n') << line;
          value += escaped == 'n' ? '\n' : escaped;
        } else {
          value += line[at];
        }
      }
      sample.labels[label] = value;
      // Steps over the closing quote, then over the comma if another label follows.
      at += 1;
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size() || line.substr(at, 2) != "} ") {
      ADD_FAILURE() << "a sample's labels do not end in '} ': " << line;
      continue;
    }
    // stod stops at the first character it cannot use and puts the count of those it took in used.
    // With at on the brace, the number starts at at + 2 and must reach the end of the line, so
    // trailing text fails. Text that is no number at all throws.
    std::size_t used = 0;
    sample.value = std::stod(line.substr(at + 2), &used);
    EXPECT_EQ(at + 2 + used, line.size()) << line;
    samples[name].push_back(sample);
  }
  return samples;
}

// The one sample of name whose labels include those given.
double Value(const std::map<std::string, std::vector<Sample>>& samples, const std::string& name,
             const std::map<std::string, std::string>& labels = {}) {
  // Labels not asked for are ignored, but exactly one sample must remain. Asking for
  // vestrel_scan_hits without a pass would fail, as it has a sample for each pass. The -1 returned
  // when nothing is found only lets the test go on; the failure is already recorded.
  const auto found = samples.find(name);
  if (found == samples.end()) {
    ADD_FAILURE() << "no " << name;
    return -1;
  }
  std::vector<double> values;
  for (const Sample& sample : found->second) {
    bool match = true;
    for (const auto& [label, value] : labels)
      match = match && sample.labels.count(label) && sample.labels.at(label) == value;
    if (match) values.push_back(sample.value);
  }
  EXPECT_EQ(values.size(), 1u) << name;
  return values.empty() ? -1 : values.front();
}

// The site holds one file for each outcome the metrics tell apart. Tests that need a clean site
// remove the three flagged files, and the options given to the scan decide whether big.php is too
// large.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder whose name needs escaping in a label.
    site_ = tree_.Root() + "/we\"ird\\site";
    std::filesystem::create_directories(site_);
    Put("x.php", "<?php @eval($_POST['x']);\n");                                                        // first pass
    // The length is given because the text has zero bytes, and a string built from the bare
    // literal would end at the first. It is 13 bytes of header and 28 of PHP, 41 in all.
    Put("p.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00<?php @eval($_POST[\"g\"]); ?>", 41));  // gif89
    // The comment between eval and its parenthesis keeps the call from matching as plain text,
    // which leaves it to the deep pass.
    Put("z.php", "<?php @eval/* x */($_POST['z']);\n");                                                 // deep
    // Twice the 1K limit that the first test sets.
    Put("big.php", std::string(2048, 'a'));                                                             // too large
    Put("clean.php", "<?php echo 1;\n");
  }
  std::string Put(const std::string& name, const std::string& content) {
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before a scan starts.
    std::ofstream(site_ + "/" + name, std::ios::binary) << content;
    return site_ + "/" + name;
  }

  TemporaryTree tree_{"metrics"};
  std::string site_;
};

TEST_F(MetricsTest, TheFileHoldsTheScansFiguresByReasonAndPass) {
  // The first-pass hit is known from a baseline.
  const RunResult first = RunCli({"scan", "--json", "--quiet", site_ + "/x.php"});
  // The JSON output of a scan of x.php alone serves as the baseline. Of the three hits in the full
  // scan, that one is then known and the other two are new.
  const std::string baseline = tree_.Write("baseline.jsonl", first.out);
  const std::string metrics = tree_.Root() + "/site.prom";
  // Taken on both sides of the run, so the timestamp can be checked as a range without knowing the
  // exact second.
  const std::time_t before = std::time(nullptr);
  const RunResult result =
      RunCli({"scan", "--json", "--max-size", "1K", "--baseline", baseline, "--metrics", metrics, site_});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(result.status, 1) << result.err;
  const std::string last = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
  const nlohmann::json summary = nlohmann::json::parse(last)["summary"];

  const auto samples = ParseExposition(ReadFileBytes(metrics));
  for (const auto& [name, list] : samples) {
    for (const Sample& sample : list) {
      // The root must come back as the real path, which also proves that the quote and the
      // backslash in it were escaped properly.
      EXPECT_EQ(sample.labels.at("root"), site_) << name;
      EXPECT_EQ(sample.labels.count("site"), 0u) << "no site file, no site label";
    }
  }
  EXPECT_EQ(Value(samples, "vestrel_scan_files_checked"), summary["loaded"].get<double>());
  // All five files of the fixture, the one over the limit included.
  EXPECT_EQ(Value(samples, "vestrel_scan_candidates"), 5);
  EXPECT_EQ(Value(samples, "vestrel_scan_folders"), summary["folders"].get<double>());
  EXPECT_EQ(Value(samples, "vestrel_scan_files_skipped", {{"reason", "too_large"}}), 1);
  // A reason that never occurred must still have a sample of 0; Value fails if it is absent.
  EXPECT_EQ(Value(samples, "vestrel_scan_files_skipped", {{"reason", "unreadable"}}), 0);
  EXPECT_EQ(samples.at("vestrel_scan_files_skipped").size(), 8u) << "every reason of a file, zeros included";
  EXPECT_EQ(Value(samples, "vestrel_scan_folders_skipped", {{"reason", "folder_unreadable"}}), 0);
  EXPECT_EQ(Value(samples, "vestrel_scan_hits", {{"pass", "first"}}), 1);
  EXPECT_EQ(Value(samples, "vestrel_scan_hits", {{"pass", "gif89"}}), 1);
  EXPECT_EQ(Value(samples, "vestrel_scan_hits", {{"pass", "deep"}}), 1);
  EXPECT_EQ(Value(samples, "vestrel_scan_known_hits"), 1);
  EXPECT_EQ(Value(samples, "vestrel_scan_new_hits"), 2);
  EXPECT_EQ(Value(samples, "vestrel_scan_signatures"), summary["signatures"]["count"].get<double>());
  EXPECT_EQ(Value(samples, "vestrel_scan_complete"), 0) << "a file was too large";
  EXPECT_EQ(Value(samples, "vestrel_scan_exit_status"), 1);
  EXPECT_GE(Value(samples, "vestrel_scan_duration_seconds"), 0);
  EXPECT_GE(Value(samples, "vestrel_scan_timestamp_seconds"), before);
  EXPECT_LE(Value(samples, "vestrel_scan_timestamp_seconds"), after);
  struct stat st {};
  ASSERT_EQ(stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "the collector runs as its own user";
}

TEST_F(MetricsTest, ASiteFileNamesTheSiteAndACleanCompleteScanSaysSo) {
  // Without these three no hit is left. big.php stays, and as no --max-size is given here, it does
  // not make the scan incomplete.
  std::filesystem::remove(site_ + "/x.php");
  std::filesystem::remove(site_ + "/p.gif");
  std::filesystem::remove(site_ + "/z.php");
  std::filesystem::create_directory(tree_.root() / "sites");
  chmod((tree_.Root() + "/sites").c_str(), 0755);
  // The path goes in as it is, quote and backslash unescaped, and must come out the same in the
  // root label.
  const std::string config = tree_.Write("sites/shop.conf", "path = " + site_ + "\n");
  chmod(config.c_str(), 0644);
  const std::string metrics = tree_.Root() + "/shop.prom";
  // Must be replaced whole: had this line survived, the parser would fail on it as a sample
  // without labels.
  tree_.Write("shop.prom", "an older file\n");
  const RunResult result = RunCli({"scan", "--site-config", config, "--metrics", metrics});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto samples = ParseExposition(ReadFileBytes(metrics));
  // The site label is the config file's name without its extension.
  EXPECT_EQ(Value(samples, "vestrel_scan_complete", {{"site", "shop"}, {"root", site_}}), 1);
  EXPECT_EQ(Value(samples, "vestrel_scan_exit_status"), 0);
  EXPECT_EQ(Value(samples, "vestrel_scan_new_hits"), 0);
}

TEST_F(MetricsTest, AScanThatCannotStartSaysSoInTheFile) {
  std::filesystem::create_directory(tree_.root() / "sites");
  chmod((tree_.Root() + "/sites").c_str(), 0755);
  // The second line makes the command refuse the file with status 2. The metrics are written all
  // the same, under the site's name.
  const std::string config = tree_.Write("sites/shop.conf", "path = " + site_ + "\nmask = *.php\n");
  chmod(config.c_str(), 0644);
  const std::string metrics = tree_.Root() + "/shop.prom";
  RunResult result = RunCli({"scan", "--site-config", config, "--metrics", metrics});
  EXPECT_EQ(result.status, 2);
  auto samples = ParseExposition(ReadFileBytes(metrics));
  EXPECT_EQ(Value(samples, "vestrel_scan_exit_status", {{"site", "shop"}}), 2);
  // These samples must be present and 0, so a reader can tell a scan that never ran from a clean
  // one, which has complete at 1.
  EXPECT_EQ(Value(samples, "vestrel_scan_complete"), 0);
  EXPECT_EQ(Value(samples, "vestrel_scan_files_checked"), 0);

  // An unclosed bracket is a pattern the command refuses. No site file is given this time, so the
  // root from the command line identifies the sample.
  result = RunCli({"scan", "--exclude", "[", "--metrics", metrics, site_});
  EXPECT_EQ(result.status, 2);
  samples = ParseExposition(ReadFileBytes(metrics));
  EXPECT_EQ(Value(samples, "vestrel_scan_exit_status", {{"root", site_}}), 2);
}

TEST_F(MetricsTest, ABadNameFailsBeforeTheScanAndAFailedWriteAfterIt) {
  struct Case {
    std::string file;
    const char* message;
  };
  const Case before[] = {
      {tree_.Root() + "/site.txt", "must end in '.prom'"},
      {tree_.Root() + "/none/site.prom", "its folder: No such file or directory"},
  };
  for (const Case& c : before) {
    const RunResult result = RunCli({"scan", "--json", "--metrics", c.file, site_});
    EXPECT_EQ(result.status, 2) << c.file;
    // The site has files that would be reported, so empty output shows that the name was checked
    // first.
    EXPECT_EQ(result.out, "") << "nothing is scanned";
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }

  // A folder or a symbolic link at the name: the scan's output comes first,
  // then the error, and the link's target is untouched.
  std::filesystem::create_directory(tree_.root() / "folder.prom");
  const std::string target = tree_.Write("target", "kept\n");
  std::filesystem::create_symlink(target, tree_.root() / "link.prom");
  for (const std::string name : {"folder.prom", "link.prom"}) {
    const RunResult result = RunCli({"scan", "--json", "--metrics", tree_.Root() + "/" + name, site_});
    // The hits alone would give 1; the failed write takes precedence.
    EXPECT_EQ(result.status, 2) << name;
    EXPECT_NE(result.out.find("\"summary\""), std::string::npos) << "the scan's output is all there";
    EXPECT_NE(result.err.find("cannot write the metrics file"), std::string::npos) << result.err;
  }
  // Read after both runs and by the target's own name, so writing through the link would show
  // here.
  EXPECT_EQ(ReadFileBytes(target), "kept\n");
}

}  // namespace
}  // namespace vestrel
