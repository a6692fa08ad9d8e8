// ctest-labels: tracer-gui tracer host
// The trace viewer as a process under its own X server, driven by keys
// (xdotool) as a user would: Ctrl+O with a typed file name loads a dump;
// Ctrl+S with a name ending in ".BZ2" under "Automatisch" saves a bzip2
// report, and cancelling the personal-data dialog leaves its three blocks
// out; with a driver host, Ctrl+A ("Tracer aktiv") shows CAPI traffic live
// and the saved report holds it, a whole loopback call made by another
// process among it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/capi20app.h"
#include "tests/host/capi11_call.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tarnel/tarnel_process.h"
#include "tests/tracer/trace_stream.h"
#include "tests/tracer/xdotool_script.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Shell functions of the scripts: the main window once the splash has gone,
// a dialog by its title, keys to the window that has the focus.
constexpr char kFunctions[] =
    "main_window() {\n"
    "  w=$(window 'Velmora ISDN Tracer')\n"
    "  for i in $(seq 100); do [ $(xdotool search --onlyvisible --pid $pid | wc -l) -eq 1 ] && break; sleep 0.1; "
    "done\n"
    "  xdotool windowactivate --sync $w 2>/dev/null || xdotool windowfocus --sync $w\n"
    "  echo $w\n"
    "}\n"
    // Waits for the dialog $1 and gives it the focus; the toolkit's file
    // dialogs take keys only once they have drawn themselves.
    "dialog() {\n"
    "  d=$(window \"$1\"); [ -n \"$d\" ] || { echo \"no dialog $1 at $(date +%T); windows:\" >&2; names >&2; return 1; }\n"
    "  xdotool windowactivate --sync $d 2>/dev/null || xdotool windowfocus --sync $d; sleep 0.5\n"
    "}\n"
    // The program's visible windows, and a wait until their count compares
    // with $2 as $1 says: a combo box's list opens as windows of its own,
    // so keys meant for the list wait until it is there and keys meant for
    // the dialog until it has gone, however slowly a loaded machine draws.
    "names() { for v in $(xdotool search --pid $pid 2>/dev/null); do echo \"$v $(xdotool getwindowname $v)\"; done; }\n"
    // A line of the script's progress for a failure's diagnosis: the time
    // and the program's visible windows.
    "step() { echo \"$(date +%T.%N) $1:$(for v in $(xdotool search --onlyvisible --pid $pid 2>/dev/null); do "
    "printf ' [%s]' \"$(xdotool getwindowname $v 2>/dev/null)\"; done)\" >&2; }\n"
    "shown() { xdotool search --onlyvisible --pid $pid 2>/dev/null | wc -l; }\n"
    "until_shown() {\n"
    "  for i in $(seq 600); do [ $(shown) $1 $2 ] && return 0; sleep 0.1; done\n"
    "  echo \"the windows never came to $1 $2\" >&2; return 1\n"
    "}\n";

// After the keys: a program that has not ended a minute later (a key went
// astray and a dialog is still open) names its windows and is stopped, so
// that the test fails with what was on the screen instead of waiting for
// ever.
constexpr char kEndTracer[] =
    "for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done\n"
    "if kill -0 $pid 2>/dev/null; then\n"
    "  echo \"the tracer did not end at $(date +%T); its windows:\" >&2\n"
    "  for v in $(xdotool search --onlyvisible --pid $pid 2>/dev/null); do xdotool getwindowname $v >&2; done\n"
    "  kill $pid\n"
    "fi\n";

class TracerKeysTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Have("Xvfb") || !Have("xdotool") || !Have("bzip2"))
      GTEST_SKIP() << "Xvfb, xdotool or bzip2 missing (scripts/setup installs xvfb, xdotool and bzip2)";
    scratch_ = ScratchDir();
    fs::create_directories(scratch_ + "/home");
    fs::create_directories(scratch_ + "/state");
  }

  // The save dialog offers the last directory: the scratch directory, so
  // that a bare file name lands there.
  void PresetLastDirectory() {
    ASSERT_EQ(platform::RegistryInit(scratch_ + "/state", scratch_ + "/config/morvane"), platform::STATUS_SUCCESS);
    {
      platform::RegistryKey key;
      ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::CurrentUser, "Software\\Velmora ISDN\\velmora\\Config",
                                              &key),
                platform::STATUS_SUCCESS);
      ASSERT_EQ(key.SetString("LastDir", scratch_), platform::STATUS_SUCCESS);
    }
    platform::RegistryShutdown();
  }

  std::string LastDirectory() {
    EXPECT_EQ(platform::RegistryInit(scratch_ + "/state", scratch_ + "/config/morvane"), platform::STATUS_SUCCESS);
    std::string value = "<none>";
    {
      platform::RegistryKey key;
      if (platform::RegistryKey::Open(platform::Hive::CurrentUser, "Software\\Velmora ISDN\\velmora\\Config", &key) ==
          platform::STATUS_SUCCESS) {
        char buf[512] = {};
        platform::RegType type;
        uint32_t got = 0;
        if (key.QueryValue("LastDir", &type, buf, sizeof buf - 1, &got) == platform::STATUS_SUCCESS) value = buf;
      }
    }
    platform::RegistryShutdown();
    return value;
  }

  // Starts `body` under a fresh X server (with openbox when installed);
  // TRACER names the program, OUT the scratch directory.
  pid_t StartUnderX(const std::string& body, const std::string& root) {
    const std::string script = scratch_ + "/run.sh";
    std::ofstream(script) << "set -u\nTRACER='" << TRACER_PATH << "'; OUT='" << scratch_ << "'\n"
                          << tracer::testing::kWindowFunction << kFunctions << "command -v openbox >/dev/null && { openbox --sm-disable & sleep 1; }\n"
                          << "\"$TRACER\" 2>\"$OUT/tracer.err\" & pid=$!\n"
                          << body << kEndTracer << "wait $pid; echo $? > \"$OUT/tracer.rc\"\n";
    // Under the sanitizer the program ends by Ctrl+X and its leak check
    // runs: the font and GLib caches the toolkit keeps to the end are not
    // the program's leaks.
    std::ofstream(scratch_ + "/lsan.supp") << "leak:libfontconfig.so\nleak:libglib-2.0.so\n";
    // The toolkit keeps its settings in memory: without a session bus every
    // change of them would try to start dbus-launch, slowly and in vain.
    pid_t pid = -1;
    tarnel_test::Spawn(tracer::testing::UnderOwnX(script),
                       {"HOME=" + scratch_ + "/home", "GSETTINGS_BACKEND=memory", "XDG_CONFIG_HOME=" + scratch_ + "/config",
                        "MORVANE_ROOT=" + root, "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", "NO_AT_BRIDGE=1",
                        "LSAN_OPTIONS=suppressions=" + scratch_ + "/lsan.supp"},
                       scratch_ + "/xvfb.log", &pid);
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(scratch_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Diagnosis() const { return Read("xvfb.log") + Read("tracer.err"); }

  std::string scratch_;
};

TEST_F(TracerKeysTest, CtrlOLoadsATypedDumpAndCtrlSSavesItAsBzip2WithoutThePersonalBlocks) {
  tracer::testing::Bytes dump;
  tracer::testing::AppendText(dump, 1, "dump record one");
  tracer::testing::AppendText(dump, 2, "dump record two");
  std::ofstream(scratch_ + "/trace.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(dump.data()), long(dump.size()));
  PresetLastDirectory();
  const pid_t script = StartUnderX(
      "w=$(main_window)\n"
      "xdotool key ctrl+o\n"
      "dialog 'Dump laden' && { xdotool type --delay 30 \"$OUT/trace.bin\"; sleep 0.3; xdotool key Return; }\n"
      "sleep 1; xdotool windowactivate --sync $w 2>/dev/null\n"
      "xdotool key ctrl+s\n"
      "dialog 'Speichern als...' && { xdotool key ctrl+a; xdotool type --delay 30 report.BZ2; sleep 0.3; "
      "xdotool key Return; }\n"
      "dialog 'Informationseingabe' && xdotool key Escape\n"
      "sleep 0.5; xdotool windowactivate --sync $w 2>/dev/null; xdotool key ctrl+x\n",
      scratch_ + "/state");
  ASSERT_EQ(Wait(script), 0) << Diagnosis();
  EXPECT_EQ(Read("tracer.rc"), "0\n") << "Ctrl+X ends the program\n" << Diagnosis();
  const std::string saved = Read("report.BZ2");
  ASSERT_GE(saved.size(), 3u) << Diagnosis();
  EXPECT_EQ(saved.substr(0, 3), "BZh") << "a capital .BZ2 under \"Automatisch\" gives bzip2";
  ASSERT_EQ(std::system(("bzip2 -dc '" + scratch_ + "/report.BZ2' > '" + scratch_ + "/report.txt'").c_str()), 0);
  const std::string text = Read("report.txt");
  EXPECT_EQ(text.rfind("****** TRACER for ", 0), 0u) << text;
  EXPECT_NE(text.find("dump record one\r\n"), std::string::npos) << "the loaded dump was saved\n" << text;
  EXPECT_NE(text.find("dump record two\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PROFILE:      Vollständige Daten\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ADDRESS:"), std::string::npos) << "the personal-data dialog was cancelled";
  EXPECT_EQ(text.find("APPLICATION:"), std::string::npos);
  EXPECT_EQ(text.find("ERROR DESCRIPTION:"), std::string::npos);
  EXPECT_EQ(LastDirectory(), scratch_);
}

TEST_F(TracerKeysTest, CancellingTheFileDialogWritesNothingAndAllFilesGivesText) {
  tracer::testing::Bytes dump;
  tracer::testing::AppendText(dump, 1, "the only record");
  std::ofstream(scratch_ + "/trace.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(dump.data()), long(dump.size()));
  PresetLastDirectory();
  const pid_t script = StartUnderX(
      "w=$(main_window)\n"
      "xdotool key ctrl+o\n"
      "dialog 'Dump laden' && { xdotool type --delay 30 \"$OUT/trace.bin\"; sleep 0.3; xdotool key Return; }\n"
      "sleep 1; xdotool windowactivate --sync $w 2>/dev/null\n"
      // Cancelled: nothing is written.
      "xdotool key ctrl+s\n"
      "dialog 'Speichern als...' && { step cancel; xdotool key Escape; }\n"
      "sleep 1; xdotool windowactivate --sync $w 2>/dev/null\n"
      "step cancelled; ls \"$OUT\" > \"$OUT/after-cancel\"\n"
      // A bare name under \"Alle Dateien\", the last entry of the filter list
      // at the dialog's lower right.
      "xdotool key ctrl+s\n"
      "dialog 'Speichern als...' && { step name; xdotool key ctrl+a; xdotool type --delay 30 noextension; sleep 0.3;\n"
      "  eval $(xdotool getwindowgeometry --shell $d); n=$(shown)\n"
      "  xdotool mousemove --window $d $((WIDTH - 80)) $((HEIGHT - 75)) click 1; until_shown -gt $n &&\n"
      "  step filters && xdotool key Down Down Down Down Return && until_shown -eq $n && step save &&\n"
      "  xdotool key Return; }\n"
      "dialog 'Informationseingabe' && xdotool key Escape\n"
      "sleep 0.5; xdotool windowactivate --sync $w 2>/dev/null; xdotool key ctrl+x\n",
      scratch_ + "/state");
  ASSERT_EQ(Wait(script), 0) << Diagnosis();
  EXPECT_EQ(Read("after-cancel").find("noextension"), std::string::npos);
  EXPECT_EQ(LastDirectory(), scratch_);
  const std::string text = Read("noextension");
  EXPECT_EQ(text.rfind("****** TRACER for ", 0), 0u) << "plain text\n" << Diagnosis();
  EXPECT_NE(text.find("the only record\r\n"), std::string::npos) << text;
  size_t saved = 0;
  for (const auto& entry : fs::directory_iterator(scratch_))
    saved += entry.is_regular_file() && entry.path().filename().string().rfind("noextension", 0) == 0;
  EXPECT_EQ(saved, 1u) << "one file, under the name as typed";
}

// The names of `names` in `text` in their order (each one after the
// previous), whole names only (CONNECT_REQ is not in DISCONNECT_REQ); the
// count found.
size_t NamesInOrder(const std::string& text, const std::vector<std::string>& names) {
  auto isNamePart = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t found = 0;
  size_t from = 0;
  for (const std::string& name : names) {
    size_t at = text.find(name, from);
    while (at != std::string::npos &&
           ((at > 0 && isNamePart(text[at - 1])) || (at + name.size() < text.size() && isNamePart(text[at + name.size()]))))
      at = text.find(name, at + 1);
    if (at == std::string::npos) break;
    ++found;
    from = at + name.size();
  }
  return found;
}

TEST_F(TracerKeysTest, WithAHostCtrlAShowsTheTraceLive) {
  HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  PresetLastDirectory();
  const pid_t script = StartUnderX(
      "w=$(main_window)\n"
      "xdotool key ctrl+a\n"
      "touch \"$OUT/active\"\n"
      "for i in $(seq 600); do [ -e \"$OUT/go\" ] && break; sleep 0.1; done\n"
      "sleep 0.5; import -window root \"$OUT/live.png\"\n"
      "xdotool key ctrl+s\n"
      "dialog 'Speichern als...' && { xdotool key ctrl+a; xdotool type --delay 30 live.trc; sleep 0.3; "
      "xdotool key Return; }\n"
      "dialog 'Informationseingabe' && xdotool key Escape\n"
      "sleep 0.5; xdotool windowactivate --sync $w 2>/dev/null; xdotool key ctrl+x\n",
      host.Root());
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] { return fs::exists(scratch_ + "/active"); }))
      << Diagnosis();
  // CAPI traffic: a registration and a LISTEN exchange.
  platform::SetStateDirectory(host.Root());
  platform::Capi20App app;
  uint32_t info = 0;
  ASSERT_EQ(app.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
  ASSERT_EQ(app.Register(2, 7, 2048, &info), platform::STATUS_SUCCESS);
  const std::vector<uint8_t> listen = {26, 0, 0, 0, 0x05, 0x80, 1, 0, 1, 0, 0, 0, 0xFF,
                                       0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(app.Put(listen, &info), platform::STATUS_SUCCESS);
  std::vector<uint8_t> message, data;
  app.Get(&message, &data, &info);
  app.Release();
  // A call on the loopback adapter by applications of this process while
  // the program traces.
  {
    morvane::capi11host::CallRun run(host.Socket(), morvane::capi11host::kLineCases[0], 2048);
    // A failed step still lets the program save and end below.
    run.Start();
    if (!HasFatalFailure()) run.Capi20Calls();
  }
  platform::SetStateDirectory("");
  std::ofstream(scratch_ + "/go") << "go";
  ASSERT_EQ(Wait(script), 0) << Diagnosis();
  const std::string text = Read("live.trc");
  EXPECT_NE(text.find("LISTEN_REQ"), std::string::npos) << Diagnosis() << text;
  EXPECT_NE(text.find("LISTEN_CONF"), std::string::npos) << text;
  const std::vector<std::string> call = {"CONNECT_REQ",       "CONNECT_CONF",   "CONNECT_ACTIVE_IND",
                                         "CONNECT_B3_IND",    "DISCONNECT_REQ", "DISCONNECT_B3_IND",
                                         "DISCONNECT_IND",    "DISCONNECT_RESP"};
  EXPECT_EQ(NamesInOrder(text, call), call.size()) << "the call's messages in their order";
  const std::string picture = std::string(MORVANE_BINARY_DIR) + "/tracer-gui/live-trace.png";
  fs::create_directories(fs::path(picture).parent_path());
  if (fs::exists(scratch_ + "/live.png")) fs::copy_file(scratch_ + "/live.png", picture, fs::copy_options::overwrite_existing);
  host.Stop();
}

}  // namespace
