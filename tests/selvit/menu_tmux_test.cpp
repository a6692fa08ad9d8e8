// ctest-labels: selvit-menu selvit host
// The selvit program's menus in a real terminal: tmux (80 x 25) runs it
// against a started host, keys go in with send-keys and the screen comes
// back with capture-pane. An empty configuration shows the seven main
// entries; a Loopback BRI added through its family becomes a Q.SIG line with
// the HiPath 4000 defaults, sent with X, J, J and read back the same by
// selvit -r; network mode hides the terminal-side entries; the MSN list
// stops at ten; a number input refuses what lies outside 1 to 30; arrows,
// cut escape sequences, UTF-8 keys, a paste of 10,000 characters and a
// resize leave the menus working; the connection test runs from the
// settings menu; Ctrl-Z stops the program with the terminal restored and
// raw mode comes back when it continues; Ctrl-C ends it with the terminal
// restored and nothing sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/models.h"
#include "platform/capi20app.h"
#include "platform/paths.h"
#include "selvit/capi_access.h"
#include "selvit/config_model.h"
#include "tests/selvit/menu_peer.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tarnel/tarnel_process.h"

namespace selvit {
namespace {

namespace fs = std::filesystem;
using morvane::ComputeModelCode;

constexpr int kRows = 25;

std::vector<std::string> RowsOf(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(line.find_last_not_of(' ') + 1);
    rows.push_back(line);
  }
  rows.resize(kRows);
  return rows;
}

// The letter of the entry with this label (its suffix aside), or 0.
char LetterOf(const std::string& screen, const std::string& label) {
  for (const std::string& row : RowsOf(screen)) {
    if (row.size() >= 8 + label.size() && row.compare(0, 4, "    ") == 0 && row.compare(5, 3, " - ") == 0 &&
        row.compare(8, label.size(), label) == 0 && (row.size() == 8 + label.size() || row[8 + label.size()] == ' ')) {
      return row[4];
    }
  }
  return 0;
}

std::vector<std::string> EntriesOf(const std::string& screen) {
  std::vector<std::string> rows = RowsOf(screen);
  std::vector<std::string> entries;
  for (int r = 6; r < 22; ++r) {
    if (!rows[r].empty()) entries.push_back(rows[r]);
  }
  return entries;
}

// One tmux server of the test's own, running selvit in an 80 x 25 window.
class Tmux {
 public:
  Tmux(std::string scratch, std::vector<std::string> env) : scratch_(std::move(scratch)), env_(std::move(env)) {
    static std::atomic<int> count{0};
    socket_ = "selvit-menu-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  }
  ~Tmux() { Run({"kill-server"}); }

  // Starts selvit with `args`; a shell around it notes its exit code and
  // the terminal's settings after it.
  bool Start(const std::string& args = {}) {
    const std::string command = std::string("trap true INT; '") + SELVIT_PATH + "' " + args + "; rc=\\$?; stty -a > '" +
                                scratch_ + "/stty'; echo \\$rc > '" + scratch_ + "/rc'; sleep 600";
    std::vector<std::string> start = {"-f", "/dev/null", "new-session", "-d", "-s", "m", "-x", "80", "-y", "25"};
    for (const std::string& e : env_) {
      start.push_back("-e");
      start.push_back(e);
    }
    start.push_back("sh -c \"" + command + "\"");
    return Run(start) == 0;
  }
  int Run(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"tmux", "-u", "-L", socket_});
    const std::string file = scratch_ + "/tmux.out";
    fs::remove(file);
    std::vector<std::string> env = env_;
    env.push_back("LANG=C.UTF-8");
    const int rc = tarnel_test::Spawn(args, env, file);
    if (out) *out = tarnel_test::ReadFile(file);
    return rc;
  }
  std::string Screen() {
    std::string screen;
    Run({"capture-pane", "-p", "-t", "m"}, &screen);
    return screen;
  }
  // Waits until the screen satisfies `condition`; the screen.
  std::string WaitFor(const std::function<bool(const std::string&)>& condition) {
    std::string screen;
    const bool met = morvane::testing_support::WaitUntil([&] {
      screen = Screen();
      if (condition(screen)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a poll of the screen, not a timer
      return false;
    });
    EXPECT_TRUE(met) << "screen never changed as expected:\n" << screen;
    return screen;
  }
  std::string WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  std::string WaitForRow(int row, const std::string& text) {
    return WaitFor([&](const std::string& s) { return RowsOf(s)[row] == text; });
  }
  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"send-keys", "-t", "m"});
    EXPECT_EQ(Run(keys), 0);
  }
  void Literal(const std::string& text) { EXPECT_EQ(Run({"send-keys", "-t", "m", "-l", text}), 0); }
  // Chooses the entry with this label on the current screen.
  void Choose(const std::string& screen, const std::string& label) {
    const char letter = LetterOf(screen, label);
    ASSERT_NE(letter, 0) << label << " is not offered:\n" << screen;
    Literal(std::string(1, char(std::tolower(letter))));
  }
  // The program's exit code once the shell noted it; -1 while it runs.
  int ExitCode() {
    std::string rc;
    if (!morvane::testing_support::WaitUntil([&] {
          rc = tarnel_test::ReadFile(scratch_ + "/rc");
          if (!rc.empty()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return false;
        }))
      return -1;
    return std::stoi(rc);
  }
  std::string TerminalSettings() { return tarnel_test::ReadFile(scratch_ + "/stty"); }

 private:
  std::string scratch_;
  std::vector<std::string> env_;
  std::string socket_;
};

const char kPrompt[] = "=Auswahl, ESCAPE=Zurück, X=Programm beenden:";

class MenuTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "tmux is not installed (scripts/setup installs it): the terminal tests cannot run";
    }
    scratch_ = morvane::testing_support::ScratchDir();
    host_ = std::make_unique<morvane::testing_support::HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    platform::SetStateDirectory(host_->Root());
    tmux_ =
        std::make_unique<Tmux>(scratch_, std::vector<std::string>{"MORVANE_ROOT=" + host_->Root(), "HOME=" + scratch_,
                                                                  "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=screen"});
  }
  void TearDown() override {
    tmux_.reset();
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    }
    platform::SetStateDirectory(std::string());
  }
  void SetDriverModel(const ConfigModel& model) {
    Bytes block;
    ASSERT_TRUE(model.SerializeConfigBlock(&block));
    CapiAccess capi;
    ASSERT_TRUE(capi.WriteConfiguration(block));
  }
  Bytes DriverBlock() {
    CapiAccess capi;
    Bytes block;
    EXPECT_TRUE(capi.ReadConfiguration(&block));
    return block;
  }
  static AdapterConfig& Add(ConfigModel& model, const char* name) {
    model.adapters.push_back(
        std::make_unique<AdapterConfig>(*morvane::FindAdapterModel(ComputeModelCode(name)), model));
    return *model.adapters.back();
  }
  std::string Banner() {
    CapiAccess capi;
    return capi.GetManufacturer(0);
  }
  // Starts selvit and waits for its main menu.
  std::string StartMenus() {
    EXPECT_TRUE(tmux_->Start());
    return tmux_->WaitForText(kPrompt);
  }
  // The header as the open path shows it.
  std::string Header() {
    std::string path;
    for (char letter : path_) path += (path.empty() ? " [" : ".") + std::string(1, letter);
    return Banner() + (path.empty() ? "" : path + "]");
  }
  // Opens the entry with this label and waits for its screen.
  std::string Enter(const std::string& screen, const std::string& label) {
    const char letter = LetterOf(screen, label);
    if (letter == 0) {
      ADD_FAILURE() << label << " is not offered:\n" << screen;
      return screen;
    }
    tmux_->Literal(std::string(1, char(std::tolower(letter))));
    path_.push_back(letter);
    return tmux_->WaitForRow(4, Header());
  }
  // Chooses a value in a choice menu, which closes it.
  std::string Pick(const std::string& screen, const std::string& label) {
    tmux_->Choose(screen, label);
    path_.pop_back();
    return tmux_->WaitForRow(4, Header());
  }
  // ESC: back to the menu `levels` up.
  std::string Back(size_t levels = 1) {
    tmux_->Keys({"Escape"});
    path_.resize(path_.size() - levels);
    return tmux_->WaitForRow(4, Header());
  }

  std::string path_;
  std::string scratch_;
  std::unique_ptr<morvane::testing_support::HostProcess> host_;
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(MenuTmux, AnEmptyConfigurationShowsTheSevenMainEntries) {
  SetDriverModel(ConfigModel());
  ASSERT_TRUE(DriverBlock().empty());
  const std::string screen = StartMenus();
  std::vector<std::string> expected(kRows);
  expected[4] = Banner();
  const char* entries[] = {"CAPI Dienst hinzufügen",
                           "RAS Dienst hinzufügen",
                           "Virtuellen COM Port hinzufügen",
                           "Adapter hinzufügen",
                           "Aktivieren",
                           "Speichern",
                           "Laden"};
  for (int i = 0; i < 7; ++i) expected[6 + i] = std::string("    ") + char('A' + i) + " - " + entries[i];
  expected[22] = std::string("A-G") + kPrompt;
  EXPECT_EQ(RowsOf(screen), expected) << screen;

  // Arrows and function keys leave nothing; X, N comes back to the prompt.
  tmux_->Keys({"Up", "Down", "Left", "Right", "F1", "F5", "Home", "PageDown"});
  tmux_->Literal("X");
  tmux_->WaitForRow(22, "Wollen Sie das Programm wirklich beenden (J/N)?");
  tmux_->Literal("N");
  EXPECT_EQ(RowsOf(tmux_->WaitForRow(22, std::string("A-G") + kPrompt)), expected);
  tmux_->Literal("x");
  tmux_->WaitForRow(22, "Wollen Sie das Programm wirklich beenden (J/N)?");
  tmux_->Literal("j");
  EXPECT_EQ(tmux_->ExitCode(), 0);
}

TEST_F(MenuTmux, AQsigLineIsSentAndReadBackTheSame) {
  SetDriverModel(ConfigModel());
  std::string s = StartMenus();
  s = Enter(s, "Adapter hinzufügen");
  s = Enter(s, "Loopback");
  EXPECT_EQ(EntriesOf(s), (std::vector<std::string>{"    A - Loopback BRI", "    B - Loopback PRI"}));
  s = Enter(s, "Loopback BRI");
  EXPECT_EQ(EntriesOf(s), (std::vector<std::string>{"    A - Clock Synchronisation [Slave]", "    B - Anschluss 1",
                                                    "    C - Anschluss 2"}));
  s = Enter(s, "Anschluss 1");
  s = Enter(s, "Einstellungen");
  s = Enter(s, "D-Kanal-Protokoll");
  s = Pick(s, "PBX, Q.SIG");
  EXPECT_NE(s.find("D-Kanal-Protokoll [PBX, Q.SIG]"), std::string::npos) << s;
  s = Back();
  s = Enter(s, "Q.SIG Parameter");
  s = Enter(s, "TK-Anlagentyp");
  s = Pick(s, "Siemens HiPath 4000");
  EXPECT_NE(s.find("TK-Anlagentyp [Siemens HiPath 4000]"), std::string::npos) << s;
  EXPECT_NE(s.find("Q.SIG Standard [ECMAV2]"), std::string::npos) << s;
  EXPECT_NE(s.find("Länge der Call Reference [Standard]"), std::string::npos) << s;
  EXPECT_NE(s.find("B-Kanal Information Element [Numeriert]"), std::string::npos) << s;
  s = Enter(s, "Q.SIG Standard");
  EXPECT_EQ(EntriesOf(s), (std::vector<std::string>{"    A - ECMAV1", "    B - ECMAV2 [*]"}));
  Back();
  // Quit and send.
  tmux_->Literal("x");
  tmux_->WaitForRow(22, "Wollen Sie das Programm wirklich beenden (J/N)?");
  tmux_->Literal("j");
  tmux_->WaitForRow(22, "Die Konfiguration wurde verändert. Soll sie aktiviert werden (J/N)?");
  tmux_->Literal("j");
  EXPECT_EQ(tmux_->ExitCode(), 0);

  const Bytes sent = DriverBlock();
  ConfigModel model;
  model.ParseConfigBlock(sent.data(), sent.size());
  ASSERT_EQ(model.adapters.size(), 1u);
  EXPECT_STREQ(model.adapters[0]->ModelName(), "Loopback BRI");
  const LineConfig& line = *model.adapters[0]->lines[0];
  EXPECT_EQ(line.DChanProt, 9u);
  EXPECT_EQ(line.PABXType, 12u);
  EXPECT_EQ(line.QSIGStandard, 4u);
  EXPECT_EQ(line.CRLength, 2u);
  EXPECT_EQ(line.BChanIE, 2u);

  const std::string file = scratch_ + "/read.cfg";
  const int rc = tarnel_test::Spawn({SELVIT_PATH, "-r", file}, {"MORVANE_ROOT=" + host_->Root(), "LANG=C"},
                                    scratch_ + "/read.out");
  EXPECT_EQ(rc, 0) << tarnel_test::ReadFile(scratch_ + "/read.out");
  const std::string read = tarnel_test::ReadFile(file);
  EXPECT_EQ(Bytes(read.begin(), read.end()), sent);
}

TEST_F(MenuTmux, NetworkModeHidesTheTerminalEntries) {
  ConfigModel model;
  AdapterConfig& adapter = Add(model, "Loopback PRI");
  adapter.lines[0]->NTMode = 1;
  SetDriverModel(model);
  std::string s = StartMenus();
  s = Enter(s, "Adapter bearbeiten");
  s = Enter(s, "Loopback PRI");
  s = Enter(s, "Anschluss 1");
  EXPECT_EQ(EntriesOf(s), (std::vector<std::string>{"    A - Einstellungen", "    B - Erweiterte Einstellungen"}));
  s = Enter(s, "Einstellungen");
  EXPECT_EQ(s.find("Verbindungstest"), std::string::npos) << s;
  EXPECT_EQ(EntriesOf(s).size(), 3u);
  s = Enter(s, "D-Kanal-Protokoll");
  EXPECT_EQ(EntriesOf(s), (std::vector<std::string>{"    A - Europa/andere Länder, Euro-ISDN (ETSI-DSS1) [*]",
                                                    "    B - Deutschland, National (1TR6)", "    C - PBX, Q.SIG",
                                                    "    D - USA/Kanada, AT&T 5ESS (Custom ISDN)",
                                                    "    E - USA/Kanada, Siemens EWSD (National ISDN)"}));
}

TEST_F(MenuTmux, TheMsnListStopsAtTenAndNumbersKeepTheirRange) {
  ConfigModel model;
  AdapterConfig& adapter = Add(model, "Loopback PRI");
  LineConfig& line = *adapter.lines[0];
  line.NumberType = 1;
  for (int i = 0; i < 9; ++i) line.MSNMapping.push_back(std::to_string(4710 + i));
  line.ScaledPRI = 1;
  line.CountB = 20;
  SetDriverModel(model);
  std::string s = StartMenus();
  s = Enter(s, "Adapter bearbeiten");
  s = Enter(s, "Loopback PRI");
  s = Enter(s, "Anschluss 1");
  s = Enter(s, "MSN Liste");
  EXPECT_EQ(LetterOf(s, "Neue MSN"), 'J');
  tmux_->Choose(s, "Neue MSN");
  tmux_->WaitForRow(22, "MSN:");
  tmux_->Literal("12x3");
  tmux_->WaitForRow(22, "MSN: 123");
  tmux_->Keys({"Enter"});
  s = tmux_->WaitForText("J - 123");
  EXPECT_EQ(LetterOf(s, "Neue MSN"), 0) << s;
  EXPECT_EQ(EntriesOf(s).size(), 10u);
  s = Back();

  // "Anzahl verfügbarer B-Kanäle" takes 1 to 30 on this line.
  s = Enter(s, "Erweiterte Einstellungen");
  tmux_->Choose(s, "Anzahl verfügbarer B-Kanäle");
  tmux_->WaitForRow(22, "Anzahl verfügbarer B-Kanäle: 20");
  const std::string warning = "Ungültige Eingabe, nur Werte zwischen 1 und 30 erlaubt!";
  for (const std::string& wrong :
       {std::string("0"), std::string("31"), std::string(), std::string("123456789012345678901234567890")}) {
    tmux_->Keys({"BSpace", "BSpace"});
    tmux_->WaitForRow(22, "Anzahl verfügbarer B-Kanäle:");
    if (!wrong.empty()) tmux_->Literal(wrong);
    tmux_->WaitForRow(22, "Anzahl verfügbarer B-Kanäle:" + (wrong.empty() ? "" : " " + wrong));
    tmux_->Keys({"Enter"});
    s = tmux_->WaitForRow(22, "Anzahl verfügbarer B-Kanäle: 20");
    EXPECT_EQ(RowsOf(s)[23], warning) << wrong;
  }
  tmux_->Keys({"BSpace", "BSpace"});
  tmux_->Literal("30");
  tmux_->WaitForRow(22, "Anzahl verfügbarer B-Kanäle: 30");
  tmux_->Keys({"Enter"});
  s = tmux_->WaitForText("Anzahl verfügbarer B-Kanäle [30]");
}

TEST_F(MenuTmux, TheConnectionTestFromTheSettingsMenu) {
  ConfigModel model;
  model.capiService = std::make_unique<GlobalCapiService>();
  AdapterConfig& adapter = Add(model, "Loopback BRI");
  adapter.lines[1]->NTMode = 1;
  SetDriverModel(model);
  std::vector<uint8_t> controllers;
  platform::Capi20App admin;
  ASSERT_EQ(admin.OpenSocket(host_->Socket()), platform::STATUS_SUCCESS);
  ASSERT_TRUE(morvane::testing_support::WaitUntil(
      [&] { return admin.ListControllers(&controllers) == platform::STATUS_SUCCESS && controllers.size() == 24; }));
  selvit_test::BusyPeer peer(2);
  ASSERT_TRUE(peer.Listening());
  std::string s = StartMenus();
  s = Enter(s, "Adapter bearbeiten");
  s = Enter(s, "Loopback BRI");
  s = Enter(s, "Anschluss 1");
  s = Enter(s, "Einstellungen");
  tmux_->Choose(s, "Verbindungstest");
  s = tmux_->WaitForText("Der Verbindungstest wurde erfolgreich abgeschlossen");
  EXPECT_EQ(RowsOf(s)[6], "Der Verbindungstest wurde erfolgreich abgeschlossen");
  EXPECT_EQ(peer.Calls(), 1);
  // Any key: the settings menu again.
  tmux_->Literal(" ");
  s = tmux_->WaitForRow(4, Header());
  EXPECT_EQ(RowsOf(s)[9], "    D - Verbindungstest");
}

TEST_F(MenuTmux, ASuspendedProgramLeavesTheTerminalRestored) {
  StartMenus();
  std::string tty, shell;
  ASSERT_EQ(tmux_->Run({"display-message", "-p", "-t", "m", "#{pane_tty}"}, &tty), 0);
  ASSERT_EQ(tmux_->Run({"display-message", "-p", "-t", "m", "#{pane_pid}"}, &shell), 0);
  tty.erase(tty.find_last_not_of('\n') + 1);
  shell.erase(shell.find_last_not_of('\n') + 1);
  auto settings = [&] {
    const std::string out = scratch_ + "/stty.now";
    fs::remove(out);
    tarnel_test::Spawn({"stty", "-a", "-F", tty}, {}, out);
    return tarnel_test::ReadFile(out);
  };
  auto raw = [&] {
    const std::string now = settings();
    return now.find("-icanon") != std::string::npos && now.find("-echo ") != std::string::npos;
  };
  ASSERT_TRUE(raw()) << settings();
  tmux_->Keys({"C-z"});
  EXPECT_TRUE(morvane::testing_support::WaitUntil([&] { return !raw(); })) << settings();
  // The shell runs selvit as its only child: continue it.
  const std::string children = tarnel_test::ReadFile("/proc/" + shell + "/task/" + shell + "/children");
  ASSERT_FALSE(children.empty());
  ASSERT_EQ(kill(std::stoi(children), SIGCONT), 0);
  EXPECT_TRUE(morvane::testing_support::WaitUntil(raw)) << settings();
  tmux_->Literal("X");
  tmux_->WaitForRow(22, "Wollen Sie das Programm wirklich beenden (J/N)?");
  tmux_->Literal("J");
  EXPECT_EQ(tmux_->ExitCode(), 0);
}

TEST_F(MenuTmux, HostileInputLeavesTheMenusWorking) {
  SetDriverModel(ConfigModel());
  std::string s = StartMenus();
  const std::vector<std::string> mainRows = RowsOf(s);
  s = Enter(s, "Adapter hinzufügen");
  const std::vector<std::string> addRows = RowsOf(s);
  // Escape sequences cut in the middle, UTF-8 keys and a resize: still the
  // same menu (X shows its question once everything before it was read).
  tmux_->Keys({"-H", "1b", "5b"});
  tmux_->Keys({"-H", "1b", "5b", "31", "3b"});
  tmux_->Keys({"-H", "1b", "4f"});
  tmux_->Literal("üé€");
  tmux_->Run({"resize-window", "-t", "m", "-x", "100", "-y", "30"});
  tmux_->Run({"resize-window", "-t", "m", "-x", "80", "-y", "25"});
  tmux_->Literal("X");
  tmux_->WaitForRow(22, "Wollen Sie das Programm wirklich beenden (J/N)?");
  tmux_->Literal("N");
  s = tmux_->WaitFor([&](const std::string& screen) { return RowsOf(screen)[22].find(kPrompt) != std::string::npos; });
  EXPECT_EQ(RowsOf(s), addRows);
  s = Back();
  EXPECT_EQ(RowsOf(s), mainRows);

  // 10,000 pasted characters into the file name: 255 bytes are kept, the
  // line shows their end and nothing runs into the rows below.
  tmux_->Choose(s, "Speichern");
  tmux_->WaitForRow(22, "Dateiname:");
  tmux_->Literal("ü");
  tmux_->WaitForRow(22, "Dateiname: ü");
  tmux_->Keys({"BSpace"});
  tmux_->WaitForRow(22, "Dateiname:");
  std::string paste;
  for (int i = 0; i < 10000; ++i) paste += char('a' + i % 26);
  tmux_->Literal(paste);
  const std::string tail = paste.substr(255 - 68, 68);  // "Dateiname: " leaves 68 columns
  s = tmux_->WaitForRow(22, "Dateiname: " + tail);
  EXPECT_TRUE(RowsOf(s)[23].empty()) << s;
  tmux_->Keys({"Escape"});
  tmux_->WaitForRow(22, std::string("A-G") + kPrompt);

  // Ctrl-C: the program ends, the terminal is as it was, nothing is sent.
  const Bytes before = DriverBlock();
  tmux_->Choose(tmux_->Screen(), "CAPI Dienst hinzufügen");
  tmux_->WaitForText("CAPI Dienst entfernen");
  tmux_->Keys({"C-c"});
  EXPECT_EQ(tmux_->ExitCode(), 130) << tmux_->Screen();
  const std::string settings = tmux_->TerminalSettings();
  EXPECT_NE(settings.find(" icanon"), std::string::npos) << settings;
  EXPECT_NE(settings.find(" echo "), std::string::npos) << settings;
  EXPECT_EQ(DriverBlock(), before);
}

}  // namespace
}  // namespace selvit
