// ctest-labels: tarnel pemtra
// The helper library: program directory, locale choice by the catalog
// folder beside the program, the deferred-callback runner on a settable
// millisecond clock, the callback thread, and the queued log target.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <wx/init.h>
#include <wx/log.h>

#include "pemtra/appdir.h"
#include "pemtra/callback_thread.h"
#include "pemtra/cfb_module.h"
#include "pemtra/locale.h"
#include "pemtra/queued_log.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::ScratchDir;

class Pemtra : public testing::Test {
 protected:
  wxInitializer toolkit_;
};

TEST_F(Pemtra, ProgramDirectory) {
  EXPECT_TRUE(pemtra::GetAppDirectory().empty()) << "empty before it is set";
  pemtra::InitAppDirectory();
  fs::path exe = fs::canonical("/proc/self/exe");
  EXPECT_EQ(std::string(pemtra::GetAppDirectory().utf8_str()), exe.parent_path().string());
  EXPECT_EQ(std::string(pemtra::MakeAppPath("tarnel.log").utf8_str()), (exe.parent_path() / "tarnel.log").string());
}

TEST_F(Pemtra, LocaleFollowsTheCatalogFolder) {
  if (std::system("locale -a 2>/dev/null | grep -qi '^de_DE.utf-\\?8$'") != 0)
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated (scripts/setup makes it)";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  std::string dir = ScratchDir();
  {
    wxLocale locale;
    EXPECT_EQ(pemtra::InitLocale(locale, dir, "tarnel"), "de");
    EXPECT_EQ(locale.GetLanguage(), wxLANGUAGE_ENGLISH) << "no de folder beside the program";
  }
  fs::create_directories(dir + "/de/LC_MESSAGES");
  {
    wxLocale locale;
    pemtra::InitLocale(locale, dir, "tarnel");
    EXPECT_EQ(locale.GetCanonicalName().BeforeFirst('_'), "de");
    // The toolkit's own catalog is German now.
    EXPECT_NE(wxGetTranslation("Usage: %s"), "Usage: %s");
  }
  unsetenv("LC_ALL");
}

TEST_F(Pemtra, DeferredCallbacksRunWhenDue) {
  uint32_t now = 1000;
  std::vector<uint32_t> timerStarts;
  pemtra::wxCFBModule::SetClockForTesting([&] { return now; }, [&](uint32_t ms) { timerStarts.push_back(ms); });
  static std::vector<uintptr_t> ran;
  ran.clear();
  auto record = [](uintptr_t v) { ran.push_back(v); };
  pemtra::wxCFBModule::RunDueCallbacks();  // empty queue: nothing
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(timerStarts.empty());
  pemtra::wxCFBModule::Add(now, record, 1);  // due now: at once
  EXPECT_EQ(ran, std::vector<uintptr_t>{1});
  pemtra::wxCFBModule::Add(now + 500, record, 2);  // later: the timer
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(timerStarts, std::vector<uint32_t>{500});
  // Far ahead counts as passed (a due time from before a wrap).
  pemtra::wxCFBModule::Add(now + 0x1000000, record, 3);
  EXPECT_EQ(ran, (std::vector<uintptr_t>{1, 3}));
  now += 500;
  pemtra::wxCFBModule::RunDueCallbacks();
  EXPECT_EQ(ran, (std::vector<uintptr_t>{1, 3, 2}));
  pemtra::wxCFBModule::SetClockForTesting(nullptr, nullptr);
}

TEST_F(Pemtra, CallbackThreadRunsItsCallbackOnce) {
  static std::atomic<uint64_t> seen{0};
  pemtra::CallbackThread* thread = new pemtra::CallbackThread(
      [](uintptr_t user, uint32_t value) -> uint32_t {
        seen += uint64_t(user) * 1000 + value;
        return 0;
      },
      7, 42, false, 50);
  thread->Wait();
  delete thread;
  EXPECT_EQ(seen.load(), 7042u);
}

TEST_F(Pemtra, QueuedLogWritesEveryLineInOrder) {
  std::string path = ScratchDir() + "/log.txt";
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  {
    auto* target = new pemtra::QueuedLogTarget(file, true, false);
    wxLog* previous = wxLog::SetActiveTarget(target);
    wxLog::DisableTimestamp();
    wxLogMessage("first");
    wxLogMessage("%s", "");  // an empty line does not end the writer
    wxLogMessage("third");
    wxLog::SetActiveTarget(previous);
    delete target;  // ends the writer after the queued lines
  }
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "first\n \nthird\n");
}

}  // namespace
