// ctest-labels: tracer-gui tracer host
// The trace viewer as a process under its own X server (so no display is
// needed): a first start on empty settings writes the five
// filter profiles and selects "Vollständige Daten" in the user's settings
// only, and later starts leave the profiles alone; the window carries the
// branding file's title; a second instance prints "Programm läuft schon",
// opens no window and leaves the driver's trace switch, held on by another
// handle, alone; the splash window closes itself; a crash leaves the compressed report "tracer" in $HOME.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/capi20app.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tests/tarnel/tarnel_process.h"
#include "tests/tracer/xdotool_script.h"
#include "tracer/capturestore.h"
#include "tracer/tracedevice.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

constexpr char kTracerKey[] = "Software\\Velmora ISDN\\velmora\\Tracer";

std::string TracerKey(const std::string& sub) {
  std::string key = kTracerKey;
  key.append("\\").append(sub);
  return key;
}

bool HaveDisplayTools() {
  return std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") == 0;
}

class TracerProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplayTools()) GTEST_SKIP() << "Xvfb or xdotool missing (scripts/setup installs xvfb and xdotool)";
    scratch_ = ScratchDir();
    fs::create_directories(scratch_ + "/home");
    fs::create_directories(scratch_ + "/state");
    tracer_ = TRACER_PATH;
  }

  std::vector<std::string> Env(const std::string& root) const {
    return {"HOME=" + scratch_ + "/home", "XDG_CONFIG_HOME=" + scratch_ + "/config", "MORVANE_ROOT=" + root,
            "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "NO_AT_BRIDGE=1"};
  }

  // Runs `body` under a fresh X server; TRACER names the program, OUT the
  // scratch directory. `window` waits (bounded) for a window titled
  // $1 and prints its id.
  int RunUnderX(const std::string& body, const std::string& root) {
    std::string script = scratch_ + "/run.sh";
    std::ofstream(script) << "set -u\n"
                          << "TRACER='" << tracer_ << "'; OUT='" << scratch_ << "'\n"
                          << tracer::testing::kWindowFunction
                          << body;
    return tarnel_test::Spawn(tracer::testing::UnderOwnX(script), Env(root),
                              scratch_ + "/xvfb.log");
  }
  std::string Read(const std::string& name) const { return tarnel_test::ReadFile(scratch_ + "/" + name); }

  std::string scratch_;
  std::string tracer_;
};

TEST_F(TracerProcessTest, FirstStartWritesTheDefaultProfilesToTheUsersSettings) {
  int rc = RunUnderX(
      "\"$TRACER\" 2>\"$OUT/first.err\" & pid=$!\n"
      "window 'Velmora ISDN Tracer' > \"$OUT/window\"\n"
      "kill $pid; wait $pid; exit 0\n",
      scratch_ + "/state");
  ASSERT_EQ(rc, 0) << Read("xvfb.log");
  EXPECT_NE(Read("window"), "") << "the main window opened with the default title\n" << Read("first.err");

  ASSERT_EQ(platform::RegistryInit(scratch_ + "/state", scratch_ + "/config/morvane"), platform::STATUS_SUCCESS);
  platform::RegistryKey profiles;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::CurrentUser, TracerKey("Profiles"), &profiles),
            platform::STATUS_SUCCESS);
  std::vector<std::string> names;
  std::string name;
  platform::RegType type;
  uint32_t length = 0;
  for (uint32_t i = 0; profiles.EnumerateValue(i, &name, &type, &length) == platform::STATUS_SUCCESS; ++i) {
    names.push_back(name);
    EXPECT_EQ(length, 485u) << name << ": 484 digits and the zero";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CAPI Informationen", "NCCI Nachrichten", "PLCI Nachrichten",
                                             "Verbindungsaufbau", "Vollständige Daten"}));
  platform::RegistryKey config;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::CurrentUser, TracerKey("Config"), &config),
            platform::STATUS_SUCCESS);
  char profile[64] = {};
  ASSERT_EQ(config.QueryValue("Profile", &type, profile, sizeof profile - 1, &length), platform::STATUS_SUCCESS);
  EXPECT_STREQ(profile, "Vollständige Daten");
  platform::RegistryKey machine;
  EXPECT_NE(platform::RegistryKey::Open(platform::Hive::LocalMachine, kTracerKey, &machine), platform::STATUS_SUCCESS)
      << "the machine's settings are never written";
  profiles.Close();
  config.Close();
  platform::RegistryShutdown();
}

TEST_F(TracerProcessTest, LaterStartsLeaveTheProfilesThatAreLeftAlone) {
  // One profile left after the user deleted the others.
  ASSERT_EQ(platform::RegistryInit(scratch_ + "/state", scratch_ + "/config/morvane"), platform::STATUS_SUCCESS);
  {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::CurrentUser, TracerKey("Profiles"), &key),
              platform::STATUS_SUCCESS);
    ASSERT_EQ(key.SetString("Only", std::string(484, '0')), platform::STATUS_SUCCESS);
  }
  platform::RegistryShutdown();
  int rc = RunUnderX(
      "\"$TRACER\" 2>\"$OUT/first.err\" & pid=$!\n"
      "window 'Velmora ISDN Tracer' > \"$OUT/window\"\n"
      "kill $pid; wait $pid; exit 0\n",
      scratch_ + "/state");
  ASSERT_EQ(rc, 0) << Read("xvfb.log");
  ASSERT_NE(Read("window"), "") << Read("first.err");

  ASSERT_EQ(platform::RegistryInit(scratch_ + "/state", scratch_ + "/config/morvane"), platform::STATUS_SUCCESS);
  platform::RegistryKey profiles;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::CurrentUser, TracerKey("Profiles"), &profiles),
            platform::STATUS_SUCCESS);
  std::string name;
  platform::RegType type;
  uint32_t length = 0;
  EXPECT_EQ(profiles.EnumerateValue(0, &name, &type, &length), platform::STATUS_SUCCESS);
  EXPECT_EQ(name, "Only");
  EXPECT_EQ(profiles.EnumerateValue(1, &name, &type, &length), platform::STATUS_NO_MORE_ENTRIES);
  profiles.Close();
  platform::RegistryShutdown();
}

TEST_F(TracerProcessTest, TheSplashWindowGoesByItself) {
  // Windows of the program: the main window and the splash at first, then
  // (bounded wait, no timing asserted) the main window alone.
  int rc = RunUnderX(
      "\"$TRACER\" 2>\"$OUT/first.err\" & pid=$!\n"
      "window 'Velmora ISDN Tracer' > \"$OUT/window\"\n"
      "xdotool search --onlyvisible --pid $pid | wc -l > \"$OUT/at_start\"\n"
      "for i in $(seq 60); do\n"
      "  [ $(xdotool search --onlyvisible --pid $pid | wc -l) -eq 1 ] && break; sleep 0.25\n"
      "done\n"
      "xdotool search --onlyvisible --pid $pid | wc -l > \"$OUT/later\"\n"
      "kill $pid; wait $pid; exit 0\n",
      scratch_ + "/state");
  ASSERT_EQ(rc, 0) << Read("xvfb.log");
  ASSERT_NE(Read("window"), "") << Read("first.err");
  EXPECT_EQ(Read("at_start"), "2\n") << "the main window and the splash";
  EXPECT_EQ(Read("later"), "1\n") << "the splash closed itself";
}

TEST_F(TracerProcessTest, TheBrandingFileGivesTheTitle) {
  // A copy of the program with its own branding file beside it.
  fs::create_directories(scratch_ + "/bin");
  fs::copy_file(tracer_, scratch_ + "/bin/tracer");
  fs::permissions(scratch_ + "/bin/tracer", fs::perms::owner_all);
  std::ofstream(scratch_ + "/bin/oeminfo.dat") << "[OEM]\nCapiTracer=Halvern Trace\n";
  tracer_ = scratch_ + "/bin/tracer";
  int rc = RunUnderX(
      "\"$TRACER\" 2>\"$OUT/first.err\" & pid=$!\n"
      "window 'Halvern Trace' > \"$OUT/window\"\n"
      "kill $pid; wait $pid; exit 0\n",
      scratch_ + "/state");
  ASSERT_EQ(rc, 0) << Read("xvfb.log");
  EXPECT_NE(Read("window"), "") << Read("first.err");
}

TEST_F(TracerProcessTest, ACrashLeavesACompressedReportInTheHomeDirectory) {
  int rc = RunUnderX(
      "\"$TRACER\" 2>\"$OUT/first.err\" & pid=$!\n"
      "window 'Velmora ISDN Tracer' > \"$OUT/window\"\n"
      "kill -SEGV $pid; wait $pid; echo $? > \"$OUT/status\"; exit 0\n",
      scratch_ + "/state");
  ASSERT_EQ(rc, 0) << Read("xvfb.log");
  ASSERT_NE(Read("window"), "") << Read("first.err");
  // A signal sent from outside lands on any thread at any point, perhaps
  // inside the allocator: the event loop writes its report, and the
  // program then ends by the signal sent (the in-place report would end by
  // abort).
  EXPECT_EQ(Read("status"), std::to_string(128 + SIGSEGV) + "\n") << Read("first.err");
  std::string report = Read("home/tracer.zip");
  ASSERT_GT(report.size(), 4u) << Read("first.err");
  EXPECT_EQ(report.substr(0, 4), std::string("PK\x03\x04", 4));
}

TEST_F(TracerProcessTest, ASecondInstanceEndsAtOnceAndNeverTouchesTheDriver) {
  HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::SetStateDirectory(host.Root());
  // The driver's trace switch is on, as a running viewer would have it.
  tracer::TraceDevice holder;
  ASSERT_TRUE(holder.IsOpen());
  ASSERT_EQ(holder.EnableTrace(true), 0u);
  std::vector<uint8_t> ring(tracer::TraceDevice::kReadTraceSize);
  while (holder.ReadTrace(ring.data(), uint32_t(ring.size())) != 0) {
  }

  int rc = RunUnderX(
      "\"$TRACER\" 2>\"$OUT/first.err\" & pid=$!\n"
      "window 'Velmora ISDN Tracer' > \"$OUT/window\"\n"
      // In the C locale too: the German message id must not get lost.
      "LC_ALL=C LANG=C \"$TRACER\" >\"$OUT/second.out\" 2>\"$OUT/second.err\"; echo $? > \"$OUT/second.rc\"\n"
      "xdotool search --onlyvisible --name '^Velmora ISDN Tracer$' | wc -l > \"$OUT/windows\"\n"
      "kill $pid; wait $pid; exit 0\n",
      host.Root());
  ASSERT_EQ(rc, 0) << Read("xvfb.log");
  ASSERT_NE(Read("window"), "") << Read("first.err");
  EXPECT_NE(Read("second.err").find("Programm läuft schon"), std::string::npos) << Read("second.err");
  EXPECT_NE(Read("second.rc"), "0\n");
  EXPECT_EQ(Read("windows"), "1\n") << "only the first instance's window";

  // Tracing is still on: a CAPI message is traced (texts are traced
  // always, CAPI records only while tracing is on).
  platform::Capi20App app;
  uint32_t info = 0;
  ASSERT_EQ(app.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
  ASSERT_EQ(app.Register(2, 7, 2048, &info), platform::STATUS_SUCCESS);
  const std::vector<uint8_t> listen = {26, 0, 0, 0, 0x05, 0x80, 1, 0, 1, 0, 0, 0, 0xFF,
                                       0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(app.Put(listen, &info), platform::STATUS_SUCCESS);
  std::vector<uint8_t> message, data;
  app.Get(&message, &data, &info);
  tracer::CaptureStore store;
  for (uint32_t got; (got = holder.ReadTrace(ring.data(), uint32_t(ring.size()))) != 0;) store.Append(ring.data(), got);
  int capiRecords = 0;
  for (uint32_t n = 0; n < store.GetCount(); ++n) {
    const uint8_t* record = store.GetRecord(n);
    capiRecords += (record[0] | (record[1] & 0x7F) << 8) == 0;  // kind 0: a CAPI message
  }
  EXPECT_GT(capiRecords, 0) << "the second instance switched tracing off";
  app.Release();
  holder.Close();
  platform::SetStateDirectory("");
  host.Stop();
}

}  // namespace
