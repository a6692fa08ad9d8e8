// ctest-labels: platform
#include <gtest/gtest.h>

#include <string>

#include "platform/debug.h"
#include "tests/platform/platform_test_util.h"

namespace platform {
namespace {

using platform::testing::LogCapture;

// Exercises formatted debug output, the break-point hook with its counter, and the version query.
// Output is read back through a LogCapture. The break tests compare BreakCount differences, so
// they do not depend on the count they start from.
TEST(Debug, DbgPrintFormatsWholeLinesIntoTheSink) {
  LogCapture log;
  DbgPrint("%s %d 0x%04X\n", "level", 7, 0xBEEFu);
  const std::string longText(3000, 'x');
  DbgPrint("<%s>", longText.c_str());
  DbgPrintText("plain");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "level 7 0xBEEF\n");
  EXPECT_EQ(lines[1], "<" + longText + ">");  // long lines are not cut
  EXPECT_EQ(lines[2], "plain");
}

TEST(Debug, BreakPointCallsTheTestHandler) {
  int calls = 0;
  SetBreakHandler([&] { ++calls; });
  const uint64_t before = BreakCount();
  DbgBreakPoint();
  DbgBreakPoint();
  // Cleared before the checks because the lambda holds calls by reference; a handler left
  // installed would write to a dead variable in a later test.
  SetBreakHandler(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(BreakCount() - before, 2u);
}

TEST(Debug, BreakPointWithoutDebuggerOrHandlerLogsAndContinues) {
  LogCapture log;
  const uint64_t before = BreakCount();
  DbgBreakPoint();
  EXPECT_EQ(BreakCount() - before, 1u);
  EXPECT_EQ(log.CountContaining("DbgBreakPoint"), 1u);
}

TEST(Debug, VersionIsAModernOne) {
  uint32_t major = 0;
  uint32_t minor = 0;
  PsGetVersion(&major, &minor);
  EXPECT_GE(major, 6u);
  PsGetVersion(nullptr, nullptr);
}

}  // namespace
}  // namespace platform
