// ctest-labels: tracer-gui tracer host
// The main window on a real display: the menu table (ids, labels,
// accelerators, help texts, kinds, order) and its update-UI rules; the
// first start maximized with a restored 480 x 320 and the place stored on
// close; "Config/Format" on every mode command; "Config/Start" and the
// tracer command keep the check mark and a running acquisition together
// and switch the driver only when a period starts or stops; the about box
// from the menu, its texts and its closing; find and find-next with the message for a miss; the filter command
// applies the chosen profile; loading a dump and saving the report by
// filter and extension, with and without the personal data; and a live
// trace from a driver host reaching the list while "Tracer aktiv" runs,
// a whole loopback call among it; many blocks drained in one idle cost the
// list one refresh.
#include <gtest/gtest.h>

#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/combobox.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/capi20app.h"
#include "tests/host/capi11_call.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tracer/gui_support.h"
#include "tests/tracer/trace_stream.h"
#include "tracer/aboutdialog.h"
#include "tracer/capturestore.h"
#include "tracer/filterprofile.h"
#include "tracer/infodialog.h"
#include "tracer/profiledialog.h"
#include "tracer/tracedevice.h"
#include "tracer/traceframe.h"
#include "tracer/tracelistview.h"

namespace tracer {
namespace {

using gui_testing::Click;
using gui_testing::ModalScript;
using gui_testing::Pump;
using gui_testing::PumpUntil;
using testing::AppendText;
using testing::Bytes;

// The file dialogs answered by the test.
class TestFrame : public TraceFrame {
 public:
  using TraceFrame::TraceFrame;
  bool saveChosen = false;
  wxString savePath;
  int saveFilter = 0;
  wxString directoryOffered;
  wxString dumpPath;
  int saveAsked = 0;

 protected:
  bool ChooseSaveTarget(const wxString& directory, wxString* path, int* filterIndex) override {
    ++saveAsked;
    directoryOffered = directory;
    if (!saveChosen) return false;
    *path = savePath;
    *filterIndex = saveFilter;
    return true;
  }
  wxString ChooseDump() override { return dumpPath; }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A trace ring that holds a prepared stream and hands it out in reads of
// any length, then reads empty.
class StreamRing : public TraceSource {
 public:
  explicit StreamRing(Bytes stream) : stream_(std::move(stream)) {}
  uint32_t ReadTrace(void* buffer, uint32_t length) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t n = std::min<size_t>(length, stream_.size() - at_);
    if (n != 0) std::memcpy(buffer, stream_.data() + at_, n);
    at_ += n;
    if (n == 0) emptyReads_ = true;
    return uint32_t(n);
  }
  uint32_t EnableTrace(bool on) override {
    ++(on ? switchedOn : switchedOff);
    return 0;
  }
  std::atomic<int> switchedOn{0};
  std::atomic<int> switchedOff{0};
  // True once the whole stream was read and a read found the ring empty.
  bool Emptied() const { return emptyReads_; }

 private:
  std::mutex mutex_;
  Bytes stream_;
  size_t at_ = 0;
  std::atomic<bool> emptyReads_{false};
};

// True when `text` holds `word` not as a part of a longer name
// (CONNECT_REQ is not in DISCONNECT_REQ).
bool HasName(const std::string& text, const std::string& word) {
  auto isNamePart = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startsFree = at == 0 || !isNamePart(text[at - 1]);
    const bool endsFree = at + word.size() == text.size() || !isNamePart(text[at + word.size()]);
    if (startsFree && endsFree) return true;
  }
  return false;
}

class TraceFrameTest : public gui_testing::WindowTest {
 protected:
  void TearDown() override {
    if (frame_) {
      frame_->Close(true);
      Pump(5);
    }
    device_.reset();
    WindowTest::TearDown();
  }
  TestFrame& Open(TraceSource* ring = nullptr) {
    if (!device_) device_ = std::make_unique<TraceDevice>();
    frame_ = ring ? new TestFrame("Velmora ISDN Tracer", store_, *device_, *ring)
                  : new TestFrame("Velmora ISDN Tracer", store_, *device_);
    frame_->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
      if (e.GetEventObject() == frame_) frame_ = nullptr;
      e.Skip();
    });
    frame_->Show();
    Pump();
    return *frame_;
  }
  void Command(int id, bool checked = false) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetInt(checked);
    event.SetEventObject(frame_);
    frame_->ProcessWindowEvent(event);
  }
  wxMenuItem* Item(int id) {
    frame_->GetMenuBar()->UpdateMenus();
    return frame_->GetMenuBar()->FindItem(id);
  }
  void AddTexts(const std::vector<std::string>& texts) {
    Bytes stream;
    for (const std::string& text : texts) AppendText(stream, 0, text);
    store_.Append(stream.data(), stream.size());
    frame_->List().RefreshList(false);
  }

  CaptureStore store_;
  std::unique_ptr<TraceDevice> device_;
  TestFrame* frame_ = nullptr;
};

TEST_F(TraceFrameTest, TheMenusHoldTheTableInItsOrder) {
  Open();
  struct Row {
    int id;  // 0: separator
    const char* label;
    const char* help;
    wxItemKind kind;
    int accelFlags;
    int accelKey;
  };
  const Row file[] = {
      {109, "&Filter...", "Legt fest, welche Ereignisse protokolliert werden", wxITEM_NORMAL, 0, 0},
      {0, nullptr, nullptr, wxITEM_SEPARATOR, 0, 0},
      {103, "Tracer &aktiv\tCtrl-A", "Aktiviert bzw. deaktiviert die Datenaufzeichnung", wxITEM_CHECK, wxACCEL_CTRL,
       'A'},
      {0, nullptr, nullptr, wxITEM_SEPARATOR, 0, 0},
      {104, "&Hex", "Interpretiert Protokolldaten nicht", wxITEM_CHECK, 0, 0},
      {105, "&Standard", "Zusammenfassende Interpretation der Protokolldaten", wxITEM_CHECK, 0, 0},
      {106, "&Bits (experimental)", "Bitlevel Decoding der Protokolldaten", wxITEM_CHECK, 0, 0},
      {0, nullptr, nullptr, wxITEM_SEPARATOR, 0, 0},
      {113, "Lad&en\tCtrl-O", "Lädt einen binären Tracedump", wxITEM_NORMAL, wxACCEL_CTRL, 'O'},
      {100, "&Löschen\tCtrl-DEL", "Löscht den Trace-Buffer", wxITEM_NORMAL, wxACCEL_CTRL, WXK_DELETE},
      {101, "&Speichern als...\tCtrl-S", "Speichert den Inhalt des Trace-Buffers", wxITEM_NORMAL, wxACCEL_CTRL, 'S'},
      {0, nullptr, nullptr, wxITEM_SEPARATOR, 0, 0},
      {114, "S&uchen\tCtrl-F", "Trace-Buffer durchsuchen", wxITEM_NORMAL, wxACCEL_CTRL, 'F'},
      {115, "&Weitersuchen\tF3", "Letzte Suche wiederholen", wxITEM_NORMAL, wxACCEL_NORMAL, WXK_F3},
      {0, nullptr, nullptr, wxITEM_SEPARATOR, 0, 0},
      {107, "&Beenden\tCtrl-X", "Beendet das Programm", wxITEM_NORMAL, wxACCEL_CTRL, 'X'},
  };
  wxMenuBar* bar = frame_->GetMenuBar();
  ASSERT_EQ(bar->GetMenuCount(), 2u);
  EXPECT_EQ(bar->GetMenuLabel(0), wxString::FromUTF8("&Datei"));
  EXPECT_EQ(bar->GetMenuLabel(1), wxString::FromUTF8("&Hilfe"));
  const wxMenuItemList& items = bar->GetMenu(0)->GetMenuItems();
  ASSERT_EQ(items.size(), std::size(file));
  size_t i = 0;
  for (const wxMenuItem* item : items) {
    const Row& row = file[i++];
    SCOPED_TRACE(row.label ? row.label : "separator");
    EXPECT_EQ(item->GetKind(), row.kind);
    if (row.kind == wxITEM_SEPARATOR) continue;
    EXPECT_EQ(item->GetId(), row.id);
    EXPECT_EQ(item->GetItemLabel(), wxString::FromUTF8(row.label));
    EXPECT_EQ(item->GetHelp(), wxString::FromUTF8(row.help));
    std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
    if (row.accelKey == 0) {
      EXPECT_EQ(accel, nullptr);
    } else {
      ASSERT_NE(accel, nullptr);
      EXPECT_EQ(accel->GetFlags(), row.accelFlags);
      EXPECT_EQ(accel->GetKeyCode(), row.accelKey);
    }
  }
  const wxMenuItemList& help = bar->GetMenu(1)->GetMenuItems();
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help.front()->GetId(), 108);
  EXPECT_EQ(help.front()->GetItemLabel(), wxString::FromUTF8("Ü&ber Tracer..."));
  EXPECT_EQ(help.front()->GetHelp(), wxString::FromUTF8("Zeigt Programminformationen an"));

  wxStatusBar* status = frame_->GetStatusBar();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->GetName(), "status_line");
  ASSERT_EQ(status->GetFieldsCount(), 2);
  EXPECT_EQ(status->GetStatusWidth(0), -1);
  EXPECT_EQ(status->GetStatusWidth(1), 200);
  EXPECT_EQ(status->GetStatusText(0), "Bereit");
}

TEST_F(TraceFrameTest, TheMainWindowIsPictured) {
  WriteDefaultProfiles(Config());
  Config().Write("Config/WindowPos", wxString("0,0,800,500,0"));
  Open();
  AddTexts({"Ctrl 0: I.430 state F7 (was F6)", "Adap 0: Halvern Telekommunikation", "a third record"});
  frame_->List().SetSelection(1);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1), wxString::FromUTF8("Vollständige Daten"));
  EXPECT_EQ(frame_->List().GetClientSize().GetWidth(), frame_->GetClientSize().GetWidth())
      << "the list fills the client area";
  EXPECT_TRUE(gui_testing::KeepPicture(*frame_, "main-window.png"));
}

TEST_F(TraceFrameTest, TheUpdateRulesEnableAndCheckTheItems) {
  Open();
  EXPECT_FALSE(Item(kIdTracerActive)->IsEnabled()) << "no device";
  EXPECT_FALSE(Item(kIdClear)->IsEnabled()) << "empty store";
  EXPECT_FALSE(Item(kIdSaveAs)->IsEnabled()) << "empty store";
  EXPECT_TRUE(Item(kIdLoad)->IsEnabled()) << "no acquisition";
  for (int id : {kIdFilter, kIdFind, kIdFindNext, kIdQuit, kIdAbout}) EXPECT_TRUE(Item(id)->IsEnabled()) << id;
  EXPECT_TRUE(Item(kIdStandard)->IsChecked()) << "mode 1 without a setting";
  EXPECT_FALSE(Item(kIdHex)->IsChecked());
  EXPECT_FALSE(Item(kIdBits)->IsChecked());
  AddTexts({"a record"});
  EXPECT_TRUE(Item(kIdClear)->IsEnabled());
  EXPECT_TRUE(Item(kIdSaveAs)->IsEnabled());
  Command(kIdClear);
  EXPECT_EQ(store_.GetCount(), 0u);
  EXPECT_EQ(frame_->List().GetItemCount(), 0u);
  EXPECT_FALSE(Item(kIdClear)->IsEnabled());
}

TEST_F(TraceFrameTest, EveryModeCommandStoresTheModeAndChecksItsItemAlone) {
  Open();
  // A D-channel frame (a SETUP in an I frame): its hex and its decoded text
  // differ.
  Bytes stream;
  testing::AppendRecord(stream, 3, 0, {0x00, 0x01, 0x00, 0x00, 0x08, 0x01, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3});
  store_.Append(stream.data(), stream.size());
  frame_->List().RefreshList(false);
  const struct {
    int id;
    long mode;
  } cases[] = {{kIdHex, 0}, {kIdBits, 2}, {kIdStandard, 1}, {kIdBits, 2}, {kIdHex, 0}};
  for (const auto& c : cases) {
    Command(c.id, true);
    EXPECT_EQ(Config().ReadLong("Config/Format", -1), c.mode) << c.id;
    EXPECT_EQ(long(frame_->Mode()), c.mode);
    for (int id : {kIdHex, kIdStandard, kIdBits}) EXPECT_EQ(Item(id)->IsChecked(), id == c.id) << c.id << " " << id;
  }
  // The list renders in the mode of the moment.
  const std::string hex = frame_->List().ItemText(0);
  Command(kIdStandard, true);
  EXPECT_NE(frame_->List().ItemText(0), hex);
}

TEST_F(TraceFrameTest, TheStoredModeIsTakenAndAForeignNumberIgnored) {
  Config().Write("Config/Format", 2L);
  Open();
  EXPECT_EQ(frame_->Mode(), DisplayMode::kBits);
  frame_->Close(true);
  Pump(5);
  Config().Write("Config/Format", 7L);
  Open();
  EXPECT_EQ(frame_->Mode(), DisplayMode::kStandard);
}

TEST_F(TraceFrameTest, FirstStartIsMaximizedAndCloseKeepsTheLastNormalPlace) {
  if (!gui_testing::WindowEnvironment::HaveWindowManager())
    GTEST_SKIP() << "no window manager to maximize (scripts/setup installs openbox)";
  Open();
  ASSERT_TRUE(PumpUntil([&] { return frame_->IsMaximized(); })) << "a first start opens maximized";
  EXPECT_EQ(frame_->Remembered().width, 480);
  EXPECT_EQ(frame_->Remembered().height, 320);
  frame_->Close(true);
  Pump(5);
  EXPECT_TRUE(Config().Read("Config/WindowPos", wxString()).EndsWith(",480,320,1"))
      << Config().Read("Config/WindowPos", wxString()) << ": the restored size and the maximized state";

  Config().Write("Config/WindowPos", wxString("40,50,500,300,0"));
  Open();
  ASSERT_FALSE(frame_->IsMaximized());
  // The user moves a window the window manager has placed; the place it
  // gives a window that is still being mapped would overtake the size set.
  ASSERT_TRUE(PumpUntil([&] { return gui_testing::Mapped(*frame_); }));
  const wxSize placed = gui_testing::ServerSize(*frame_);
  frame_->SetSize(60, 70, 520, 310);
  // Until the X server has resized the window, the toolkit may lay it out
  // once more in the old size.
  ASSERT_TRUE(PumpUntil([&] { return gui_testing::ServerSize(*frame_) == placed + wxSize(20, 10); }))
      << "the window manager resized the window";
  ASSERT_TRUE(PumpUntil([&] {
    const wxRect now = frame_->GetRect();
    return now.GetSize() == wxSize(520, 310) && frame_->Remembered().width == now.width &&
           frame_->Remembered().height == now.height;
  }));
  const wxRect normal = frame_->GetRect();
  frame_->Maximize();
  ASSERT_TRUE(PumpUntil([&] { return frame_->IsMaximized(); }));
  Pump(10);
  frame_->Close(true);
  Pump(5);
  EXPECT_EQ(Config().Read("Config/WindowPos", wxString()),
            wxString::Format("%d,%d,%d,%d,1", normal.x, normal.y, normal.width, normal.height));
}

TEST_F(TraceFrameTest, ConfigStartWithoutADeviceLeavesTheMarkOff) {
  Config().Write("Config/Start", 1L);
  Open();
  EXPECT_FALSE(Item(kIdTracerActive)->IsChecked());
  EXPECT_FALSE(frame_->Acquiring());
  // Unchecking never stops a thread that does not exist.
  Command(kIdTracerActive, false);
  EXPECT_FALSE(frame_->Acquiring());
}

TEST_F(TraceFrameTest, FindAndFindNextStepThroughTheMatches) {
  Open();
  AddTexts({"alpha", "beta", "alpha again"});
  EXPECT_EQ(frame_->FindDialog(), nullptr);
  Command(kIdFindNext);
  ASSERT_NE(frame_->FindDialog(), nullptr) << "F3 before any search opens the find dialog";
  EXPECT_EQ(frame_->FindDialog()->GetTitle(), "Suchen");
  EXPECT_EQ(frame_->FindData().GetFlags(), wxFR_DOWN);

  auto findEvent = [&](wxEventType type, const wxString& text) {
    frame_->FindData().SetFindString(text);
    wxFindDialogEvent event(type, frame_->FindDialog()->GetId());
    event.SetEventObject(frame_->FindDialog());
    event.SetFindString(text);
    event.SetFlags(frame_->FindData().GetFlags());
    // The dialog hands its events to its parent.
    frame_->ProcessWindowEvent(event);
  };
  findEvent(wxEVT_FIND, "alpha");
  EXPECT_EQ(frame_->List().GetSelection(), 0);
  findEvent(wxEVT_FIND_NEXT, "alpha");
  EXPECT_EQ(frame_->List().GetSelection(), 2);
  EXPECT_TRUE(messages_.empty());
  Command(kIdFindNext);  // F3: nothing below
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "\"alpha\" kann nicht gefunden werden.");
  EXPECT_EQ(captions_[0], frame_->GetTitle());
  EXPECT_EQ(frame_->List().GetSelection(), 2) << "a miss leaves the selection";
  findEvent(wxEVT_FIND, "");
  EXPECT_EQ(messages_.size(), 1u) << "an empty search text does nothing";

  wxFindDialogEvent close(wxEVT_FIND_CLOSE, frame_->FindDialog()->GetId());
  close.SetEventObject(frame_->FindDialog());
  frame_->ProcessWindowEvent(close);
  EXPECT_EQ(frame_->FindDialog(), nullptr);
}

TEST_F(TraceFrameTest, TheFilterCommandAppliesTheChosenProfileToLaterRecords) {
  WriteDefaultProfiles(Config());
  Open();
  AddTexts({"kept before"});
  ModalScript script({[](wxDialog& dialog) {
    auto* combo = static_cast<wxComboBox*>(dialog.FindWindow(FilterProfileDialog::kIdProfile));
    combo->SetSelection(combo->FindString("NCCI Nachrichten"));
    wxCommandEvent chosen(wxEVT_COMBOBOX, FilterProfileDialog::kIdProfile);
    chosen.SetEventObject(combo);
    combo->ProcessWindowEvent(chosen);
    Click(dialog, wxID_OK);
  }});
  Command(kIdFilter);
  EXPECT_TRUE(script.Done());
  EXPECT_EQ(Config().Read("Config/Profile", wxString()), "NCCI Nachrichten");
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1), "NCCI Nachrichten");
  AddTexts({"dropped: general texts are not in the profile"});
  EXPECT_EQ(store_.GetCount(), 1u) << "the earlier record stays, the later one is dropped";
}

TEST_F(TraceFrameTest, TheConfiguredProfileIsAppliedAtConstruction) {
  WriteDefaultProfiles(Config());
  Config().Write("Config/Profile", wxString("NCCI Nachrichten"));
  Open();
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1), "NCCI Nachrichten");
  AddTexts({"dropped"});
  EXPECT_EQ(store_.GetCount(), 0u);
}

TEST_F(TraceFrameTest, LoadingADumpReplacesTheRecords) {
  Open();
  AddTexts({"old"});
  Bytes dump;
  AppendText(dump, 1, "from the dump");
  AppendText(dump, 2, "second from the dump");
  const std::string path = scratch_ + "/trace.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(dump.data()), long(dump.size()));
  frame_->dumpPath = "";
  Command(kIdLoad);
  EXPECT_EQ(store_.GetCount(), 1u) << "a cancelled choice leaves the store";
  frame_->dumpPath = path;
  Command(kIdLoad);
  ASSERT_EQ(frame_->List().GetItemCount(), 2u);
  EXPECT_NE(frame_->List().ItemText(1).find("second from the dump"), std::string::npos);
}

class SaveTest : public TraceFrameTest {
 protected:
  void SetUp() override {
    TraceFrameTest::SetUp();
    Open();
    AddTexts({"line one", "line two"});
  }
  void Save(const std::string& name, int filter, std::vector<ModalScript::Step> personal) {
    frame_->saveChosen = true;
    frame_->savePath = wxString::FromUTF8(scratch_ + "/" + name);
    frame_->saveFilter = filter;
    ModalScript script(std::move(personal));
    Command(kIdSaveAs);
    EXPECT_TRUE(script.Done()) << "the personal-data dialog was shown as expected";
  }
  static void FillAndConfirm(wxDialog& dialog) {
    EXPECT_EQ(dialog.GetTitle(), "Informationseingabe");
    static_cast<wxTextCtrl*>(dialog.FindWindow(InfoDialog::kFirstFieldId))->SetValue("Erika Muster");
    static_cast<wxTextCtrl*>(dialog.FindWindow(InfoDialog::kFirstFieldId + 7))->SetValue("first\nsecond");
    Click(dialog, wxID_OK);
  }
  static void Cancel(wxDialog& dialog) { Click(dialog, wxID_CANCEL); }
};

TEST_F(SaveTest, TheSavedFileDependsOnFilterAndExtension) {
  const struct {
    const char* name;
    int filter;
    const char* magic;  // empty: plain text
  } cases[] = {
      {"auto.BZ2", 0, "BZh"},      {"auto.zip", 0, "PK\x03\x04"}, {"auto.trc", 0, ""},
      {"noextension", 4, ""},      {"forced.trc", 2, "PK\x03\x04"}, {"forced.zip", 1, ""},
      {"forced.txt", 3, "BZh"},
  };
  for (const auto& c : cases) {
    Save(c.name, c.filter, {Cancel});
    const std::string bytes = ReadFile(scratch_ + "/" + c.name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    if (*c.magic)
      EXPECT_EQ(bytes.substr(0, std::strlen(c.magic)), c.magic) << c.name;
    else
      EXPECT_EQ(bytes.substr(0, 7), "****** ") << c.name;
  }
  EXPECT_TRUE(messages_.empty());
}

TEST_F(SaveTest, ThePersonalDataGoInOnlyAfterOK) {
  Save("with.trc", 0, {FillAndConfirm});
  const std::string with = ReadFile(scratch_ + "/with.trc");
  EXPECT_NE(with.find("ADDRESS:\r\nErika Muster\r\n"), std::string::npos) << with;
  EXPECT_NE(with.find("ERROR DESCRIPTION:\r\nfirst\r\nsecond\r\n\r\n"), std::string::npos) << with;
  EXPECT_EQ(Config().Read("InfoDialog/Name", wxString()), "Erika Muster");

  Save("without.trc", 0, {Cancel});
  const std::string without = ReadFile(scratch_ + "/without.trc");
  EXPECT_EQ(without.find("ADDRESS:"), std::string::npos);
  EXPECT_EQ(without.find("APPLICATION:"), std::string::npos);
  EXPECT_EQ(without.find("ERROR DESCRIPTION:"), std::string::npos);
  EXPECT_NE(without.find("SYSTEM INFORMATION:\r\n"), std::string::npos);
  EXPECT_NE(without.find("line two\r\n"), std::string::npos);
}

// Everything the toolkit logs while the data are entered and saved.
class LogCapture : public wxLog {
 public:
  LogCapture() : previous_(wxLog::SetActiveTarget(this)) { wxLog::SetLogLevel(wxLOG_Max); }
  ~LogCapture() override { wxLog::SetActiveTarget(previous_); }
  wxString text;

 protected:
  void DoLogTextAtLevel(wxLogLevel, const wxString& message) override { text += message + "\n"; }

 private:
  wxLog* previous_;
};

TEST_F(SaveTest, ThePersonalDataAreNeverLoggedNorWrittenForTheMachine) {
  wxString logged;
  {
    LogCapture capture;
    Save("with.trc", 0, {FillAndConfirm});
    wxLog::FlushActive();
    logged = capture.text;
  }
  EXPECT_NE(ReadFile(scratch_ + "/with.trc").find("Erika Muster"), std::string::npos);
  EXPECT_EQ(logged.Find("Erika"), wxNOT_FOUND) << logged;
  EXPECT_EQ(logged.Find("second"), wxNOT_FOUND) << logged;
  platform::RegistryKey machine;
  EXPECT_NE(platform::RegistryKey::Open(platform::Hive::LocalMachine, "Software\\Velmora ISDN\\velmora\\Tracer\\InfoDialog",
                                        &machine),
            platform::STATUS_SUCCESS)
      << "the personal data stay in the user's settings";
  platform::RegistryKey user;
  EXPECT_EQ(platform::RegistryKey::Open(platform::Hive::CurrentUser, "Software\\Velmora ISDN\\velmora\\Tracer\\InfoDialog",
                                        &user),
            platform::STATUS_SUCCESS);
}

TEST_F(SaveTest, CancellingTheFileDialogWritesNothingAndKeepsTheLastDirectory) {
  Config().Write("/Config/LastDir", wxString("/somewhere/else"));
  frame_->saveChosen = false;
  {
    ModalScript none({});
    Command(kIdSaveAs);
  }
  EXPECT_EQ(frame_->saveAsked, 1);
  EXPECT_EQ(frame_->directoryOffered, "/somewhere/else");
  EXPECT_EQ(Config().Read("/Config/LastDir", wxString()), "/somewhere/else");
  Save("kept.trc", 0, {Cancel});
  EXPECT_EQ(Config().Read("/Config/LastDir", wxString()), wxString::FromUTF8(scratch_));
}

TEST_F(SaveTest, AnUnwritableTargetAsksForNoPersonalDataAndReportsTheFailure) {
  Save("no/such/dir/report.trc", 0, {});
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], "Fehler beim Schreiben der Datei");
  EXPECT_EQ(captions_[0], "Velmora ISDN Tracer");
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/no/such/dir/report.trc"));
}

// With a driver host: the tracer command is enabled, checking it starts the
// acquisition, the records of CAPI traffic appear in the list while it
// runs and the list follows them; unchecking stops it.
TEST_F(TraceFrameTest, ALiveTraceFromTheHostReachesTheList) {
  morvane::testing_support::HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::SetStateDirectory(host.Root());
  device_ = std::make_unique<TraceDevice>();
  ASSERT_TRUE(device_->IsOpen());
  Open();
  ASSERT_TRUE(Item(kIdTracerActive)->IsEnabled());
  frame_->GetMenuBar()->Check(kIdTracerActive, true);
  Command(kIdTracerActive, true);
  ASSERT_TRUE(frame_->Acquiring());
  EXPECT_FALSE(Item(kIdLoad)->IsEnabled()) << "no loading while acquiring";

  platform::Capi20App app;
  uint32_t info = 0;
  ASSERT_EQ(app.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
  ASSERT_EQ(app.Register(2, 7, 2048, &info), platform::STATUS_SUCCESS);
  const std::vector<uint8_t> listen = {26, 0, 0, 0, 0x05, 0x80, 1, 0, 1, 0, 0, 0, 0xFF,
                                       0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(app.Put(listen, &info), platform::STATUS_SUCCESS);
  std::vector<uint8_t> message, data;
  app.Get(&message, &data, &info);
  auto hasListen = [&] {
    for (size_t n = 0; n < frame_->List().GetItemCount(); ++n)
      if (frame_->List().ItemText(n).find("LISTEN_CONF") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil(hasListen)) << "the confirmation reached the list while tracing";
  EXPECT_EQ(frame_->List().GetSelection(), int(frame_->List().GetItemCount()) - 1) << "the list follows";
  frame_->GetMenuBar()->Check(kIdTracerActive, false);
  Command(kIdTracerActive, false);
  EXPECT_FALSE(frame_->Acquiring());
  app.Release();
  frame_->Close(true);
  Pump(5);
  device_.reset();
  platform::SetStateDirectory(scratch_ + "/state");
  host.Stop();
}

// The about box from "Ü&ber Tracer...": a modal dialog without a parent,
// title or caption, only a resizable border, named "dialog"; the picture
// of 214 x 270 beside "Velmora ISDN" and its two lines (the second from
// the catalog); a key or a left click on the dialog or any of its four
// controls ends it with 5100, and it is gone afterwards.
TEST_F(TraceFrameTest, TheAboutBoxFromTheMenuShowsItsTextsAndClosesOnAClickOrAKey) {
  Open();
  struct Case {
    const char* target;  // "dialog", "picture" or a text
    bool key;            // a key, else a left click
  };
  const Case cases[] = {{"dialog", true},         {"dialog", false},  {"picture", true},
                        {"picture", false},       {"Velmora ISDN", true}, {"Tracer", false},
                        {"Protokollanzeige für ISDN und CAPI", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.key ? " key" : " click"));
    wxString title = "<not shown>";
    std::vector<wxString> texts;
    wxSize picture;
    long style = 0;
    wxString name;
    wxWindow* parent = frame_;
    int ended = 0;
    bool shot = false;
    ModalScript script({[&](wxDialog& dialog) {
      title = dialog.GetTitle();
      style = dialog.GetWindowStyleFlag();
      name = dialog.GetName();
      parent = dialog.GetParent();
      wxWindow* target = &dialog;
      for (wxWindow* child : dialog.GetChildren()) {
        if (auto* bitmap = dynamic_cast<wxStaticBitmap*>(child)) {
          picture = bitmap->GetBitmap().GetSize();
          if (std::string(c.target) == "picture") target = child;
        }
        if (auto* text = dynamic_cast<wxStaticText*>(child)) {
          texts.push_back(text->GetLabel());
          if (text->GetLabel() == wxString::FromUTF8(c.target)) target = child;
        }
      }
      if (!shot) shot = gui_testing::KeepPicture(dialog, "about-box.png");
      if (c.key) {
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = 'A';
        key.SetEventObject(target);
        target->ProcessWindowEvent(key);
      } else {
        wxMouseEvent click(wxEVT_LEFT_DOWN);
        click.SetEventObject(target);
        target->ProcessWindowEvent(click);
      }
      ended = dialog.IsModal() ? 0 : dialog.GetReturnCode();
      if (dialog.IsModal()) dialog.EndModal(wxID_CANCEL);
    }});
    Command(kIdAbout);
    ASSERT_TRUE(script.Done()) << "the about box opened";
    EXPECT_EQ(title, "");
    EXPECT_EQ(name, "dialog");
    EXPECT_EQ(parent, nullptr);
    EXPECT_TRUE(style & wxRESIZE_BORDER);
    EXPECT_FALSE(style & (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)) << "no decoration but the border";
    EXPECT_EQ(picture, wxSize(214, 270));
    EXPECT_EQ(texts, (std::vector<wxString>{"Velmora ISDN", "Tracer",
                                            wxString::FromUTF8("Protokollanzeige für ISDN und CAPI")}));
    EXPECT_EQ(ended, 5100) << "closed by the click or key with 5100";
    Pump(2);
    size_t dialogs = 0;
    for (wxWindow* top : wxTopLevelWindows) dialogs += dynamic_cast<AboutDialog*>(top) != nullptr;
    EXPECT_EQ(dialogs, 0u) << "the about box is gone";
  }
}

// The check mark of "Tracer aktiv" and a running period go together: the
// driver's trace is switched on only when a period starts and off only when
// one stops, so unchecking with nothing running leaves the driver alone.
TEST_F(TraceFrameTest, TheTracerCommandSwitchesTheDriverOnlyWhenAPeriodStartsOrStops) {
  StreamRing ring({});
  Open(&ring);
  struct Step {
    bool checked;
    bool running;
    int on;
    int off;
  };
  const Step steps[] = {{false, false, 0, 0}, {true, true, 1, 0}, {true, true, 1, 0},
                        {false, false, 1, 1}, {false, false, 1, 1}};
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    Command(kIdTracerActive, step.checked);
    EXPECT_EQ(frame_->Acquiring(), step.running);
    EXPECT_EQ(ring.switchedOn, step.on);
    EXPECT_EQ(ring.switchedOff, step.off);
  }
}

// Records arrive in bursts: blocks the thread queued while the window was
// busy all reach the store in one idle, and the list is brought up to them
// once, not once per block, and still follows the newest record.
TEST_F(TraceFrameTest, ManyBlocksDrainedInOneIdleGiveOneRefresh) {
  Bytes stream;
  size_t records = 0;
  for (; stream.size() < 5 * TraceAcquisition::kBlockSize; ++records)
    AppendText(stream, uint32_t(records), "burst record " + std::to_string(records));
  StreamRing ring(stream);
  Open(&ring);
  const size_t before = frame_->List().Refreshes();
  Command(kIdTracerActive, true);
  ASSERT_TRUE(frame_->Acquiring());
  // No event is handled meanwhile: every block waits in the queue.
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] { return ring.Emptied(); }));
  frame_->DrainBlocks();
  EXPECT_EQ(frame_->List().Refreshes() - before, 1u) << "one refresh for the whole burst of six blocks";
  EXPECT_EQ(frame_->List().GetItemCount(), records);
  EXPECT_EQ(frame_->List().GetSelection(), int(records) - 1) << "the list follows the burst";
  frame_->DrainBlocks();
  EXPECT_EQ(frame_->List().Refreshes() - before, 1u) << "an idle without new blocks refreshes nothing";
  frame_->StopTracing();
  EXPECT_EQ(frame_->List().GetItemCount(), records);
}

// A whole call on the host's loopback adapter, made by two applications of
// their own on the driver while "Tracer aktiv" runs: its messages from
// CONNECT_REQ to DISCONNECT_IND appear in the list in their order while
// the window is live. The picture is build/tracer-gui/live-call.png.
TEST_F(TraceFrameTest, ALoopbackCallAppearsLiveFromConnectToDisconnect) {
  morvane::testing_support::HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::SetStateDirectory(host.Root());
  device_ = std::make_unique<TraceDevice>();
  ASSERT_TRUE(device_->IsOpen());
  Config().Write("Config/WindowPos", wxString("0,0,1000,700,0"));
  Open();
  frame_->GetMenuBar()->Check(kIdTracerActive, true);
  Command(kIdTracerActive, true);
  ASSERT_TRUE(frame_->Acquiring());

  // The call runs beside the window's event loop, which keeps the list
  // live meanwhile.
  std::atomic<bool> callEnded{false};
  std::thread call([&] {
    morvane::capi11host::CallRun run(host.Socket(), morvane::capi11host::kLineCases[0], 2048);
    run.Start();
    if (!::testing::Test::HasFatalFailure()) run.Capi20Calls();
    callEnded = true;
  });
  const std::vector<std::string> order = {"CONNECT_REQ",    "CONNECT_CONF",        "CONNECT_ACTIVE_IND",
                                          "CONNECT_B3_IND", "DISCONNECT_REQ",      "DISCONNECT_B3_IND",
                                          "DISCONNECT_IND", "DISCONNECT_RESP"};
  // The names in the list's items, in the items' order.
  auto reached = [&] {
    size_t next = 0;
    for (size_t n = 0; n < frame_->List().GetItemCount() && next < order.size(); ++n)
      if (HasName(frame_->List().ItemText(n), order[next])) ++next;
    return next;
  };
  const bool whole = PumpUntil([&] { return callEnded && reached() == order.size(); }, 120);
  call.join();
  EXPECT_TRUE(whole) << "the list reached " << (reached() < order.size() ? order[reached()] : "the end")
                     << " of the call's messages";
  EXPECT_TRUE(frame_->Acquiring()) << "still live";
  EXPECT_EQ(frame_->List().GetSelection(), int(frame_->List().GetItemCount()) - 1) << "the list follows the call";

  if (gui_testing::HaveProgram("import")) {
    EXPECT_TRUE(gui_testing::KeepPicture(*frame_, "live-call.png"));
  }
  frame_->Close(true);
  Pump(5);
  device_.reset();
  platform::SetStateDirectory(scratch_ + "/state");
  host.Stop();
}

TEST_F(TraceFrameTest, ConfigStartWithADeviceStartsTheAcquisitionAndCloseStopsIt) {
  morvane::testing_support::HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::SetStateDirectory(host.Root());
  device_ = std::make_unique<TraceDevice>();
  Config().Write("Config/Start", 1L);
  Open();
  EXPECT_TRUE(Item(kIdTracerActive)->IsChecked());
  EXPECT_TRUE(frame_->Acquiring()) << "the mark and a running acquisition go together";
  frame_->Close(true);
  Pump(5);
  EXPECT_EQ(frame_, nullptr);
  device_.reset();
  platform::SetStateDirectory(scratch_ + "/state");
  host.Stop();
}

}  // namespace
}  // namespace tracer
