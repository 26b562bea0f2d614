// The runner's own paths that no other test takes: input larger than a pipe
// holds (written while the output is read, or both sides block), an
// environment entry that replaces one of the same name, and a time limit.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <string>

namespace vestrel::test_support {
namespace {

TEST(ChildProcess, InputLargerThanAPipeComesBackWhole) {
  RunOptions options;
  options.input = std::string(3 << 20, 'x') + "end";
  const RunResult cat = RunProgram({"/bin/cat"}, options);
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, *options.input);
  EXPECT_FALSE(cat.timedOut);
}

TEST(ChildProcess, AnEnvironmentEntryReplacesTheOneOfTheSameName) {
  ASSERT_EQ(setenv("VESTREL_RUNNER_PROBE", "inherited", 1), 0);
  const RunResult shell =
      RunProgram({"/bin/sh", "-c", "echo \"$VESTREL_RUNNER_PROBE\"; env | grep -c ^VESTREL_RUNNER_PROBE="},
                 WithEnvironment({"VESTREL_RUNNER_PROBE=given"}));
  unsetenv("VESTREL_RUNNER_PROBE");
  EXPECT_EQ(shell.out, "given\n1\n");
}

TEST(ChildProcess, AProgramPastItsTimeIsKilled) {
  const RunResult sleeper = RunProgram({"/bin/sleep", "30"}, WithTimeout(1));
  EXPECT_TRUE(sleeper.timedOut);
  EXPECT_EQ(sleeper.signal, SIGKILL);
  EXPECT_EQ(sleeper.status, 128 + SIGKILL);
}

TEST(ChildProcess, AProgramThatCannotStartExitsWith127) {
  EXPECT_EQ(RunProgram({"/nonexistent/vestrel-program"}).status, 127);
}

}  // namespace
}  // namespace vestrel::test_support
