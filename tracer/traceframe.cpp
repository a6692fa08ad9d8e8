/*
 * Runs the viewer's main window and joins the capture store, the acquisition and the list. The
 * constructor restores place, filter profile and display mode from the configuration, then creates
 * the list, binds the handlers and may start tracing. New blocks wake the idle loop; OnIdle drains
 * them into the store and refreshes the list if the drain marked it stale. Menu commands change
 * the store, the mode or the acquisition, and the update handlers derive check marks and enabled
 * items from that state. Closing saves the place and stops tracing before the window goes.
 */
#include "tracer/traceframe.h"

#include <wx/app.h>
#include <wx/config.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/statusbr.h>
#include <wx/utils.h>

#include "pemtra/locale.h"
#include "tracer/aboutdialog.h"
#include "tracer/capturestore.h"
#include "tracer/filterprofile.h"
#include "tracer/messagebox.h"
#include "tracer/profiledialog.h"
#include "tracer/tracedevice.h"
#include "tracer/tracelistview.h"

namespace tracer {

namespace {

// With false, wx creates no configuration object on demand, so the result can be null; readers
// then fall back on their defaults.
wxConfigBase* Config() { return wxConfigBase::Get(false); }

WindowPos StoredPlace() {
  wxConfigBase* config = Config();
  wxString text = config ? config->Read("Config/WindowPos", kDefaultWindowPos) : wxString(kDefaultWindowPos);
  return ParseWindowPos(std::string(text.utf8_str()));
}

struct MenuRow {
  int id;  // 0: a separator
  const char* label;
  const char* help;
  wxItemKind kind;
};

// The menu "&Datei" in its order.
constexpr MenuRow kFileMenu[] = {
    {kIdFilter, "&Filter...", "Legt fest, welche Ereignisse protokolliert werden", wxITEM_NORMAL},
    {0, nullptr, nullptr, wxITEM_SEPARATOR},
    {kIdTracerActive, "Tracer &aktiv\tCtrl-A", "Aktiviert bzw. deaktiviert die Datenaufzeichnung", wxITEM_CHECK},
    {0, nullptr, nullptr, wxITEM_SEPARATOR},
    {kIdHex, "&Hex", "Interpretiert Protokolldaten nicht", wxITEM_CHECK},
    {kIdStandard, "&Standard", "Zusammenfassende Interpretation der Protokolldaten", wxITEM_CHECK},
    {kIdBits, "&Bits (experimental)", "Bitlevel Decoding der Protokolldaten", wxITEM_CHECK},
    {0, nullptr, nullptr, wxITEM_SEPARATOR},
    {kIdLoad, "Lad&en\tCtrl-O", "Lädt einen binären Tracedump", wxITEM_NORMAL},
    {kIdClear, "&Löschen\tCtrl-DEL", "Löscht den Trace-Buffer", wxITEM_NORMAL},
    {kIdSaveAs, "&Speichern als...\tCtrl-S", "Speichert den Inhalt des Trace-Buffers", wxITEM_NORMAL},
    {0, nullptr, nullptr, wxITEM_SEPARATOR},
    {kIdFind, "S&uchen\tCtrl-F", "Trace-Buffer durchsuchen", wxITEM_NORMAL},
    {kIdFindNext, "&Weitersuchen\tF3", "Letzte Suche wiederholen", wxITEM_NORMAL},
    {0, nullptr, nullptr, wxITEM_SEPARATOR},
    {kIdQuit, "&Beenden\tCtrl-X", "Beendet das Programm", wxITEM_NORMAL},
};

// The frame's icon, 32 x 32 in eight colours: a trace line over a dark
// field.
wxIcon FrameIcon() {
  wxImage image(32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Columns of 8 pixels alternate between height 20 (x 0 to 7) and height 10 (x 8 to 15); at
      // each column's first pixel a vertical stroke joins the two. Other pixels form a
      // checkerboard of black and dark blue.
      const bool line = y == ((x / 8) % 2 ? 10 : 20) || (x % 8 == 0 && y >= 10 && y <= 20);
      if (line)
        image.SetRGB(x, y, 255, 255, 0);
      else
        image.SetRGB(x, y, 0, 0, (x + y) % 2 ? 128 : 0);
    }
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

}  // namespace

// The device serves both as the status source and as the ring that records are read from; the
// other constructor lets the ring be a different source.
TraceFrame::TraceFrame(const wxString& title, CaptureStore& store, TraceDevice& device)
    : TraceFrame(title, store, device, device) {}

TraceFrame::TraceFrame(const wxString& title, CaptureStore& store, TraceDevice& device, TraceSource& ring)
    : store_(store),
      device_(device),
      // Records arrive in bursts of many blocks; the list is brought up to
      // the store once per burst, not once per block, so a burst costs one
      // refresh however many blocks it brought.
      acquisition_(
          ring, store, [] { wxWakeUpIdle(); }, [this] { listStale_ = true; }) {
  WindowPos place = StoredPlace();
  Create(nullptr, wxID_ANY, title, wxPoint(place.x, place.y), wxSize(place.width, place.height),
         wxDEFAULT_FRAME_STYLE, "frame");
  // Until the window has been in its normal state, the stored rectangle is
  // the one to keep: a window that opens and closes maximized keeps it.
  remembered_ = place;
  // remembered_ describes the normal state only; OnClose fills in the state found at that time.
  remembered_.state = 0;
  if (place.state == 1) {
    // Maximizing may take effect later than the call. Until then a move or size event could report
    // a rectangle that looks normal, and the flag keeps it from replacing the stored one.
    awaitingMaximize_ = true;
    Maximize();
  }
  if (place.state == 2) Iconize();

  BuildMenus();
  BuildStatusBar();
  SetIcon(FrameIcon());
  ApplyConfiguredProfile();
  if (wxConfigBase* config = Config()) {
    const long stored = config->ReadLong("Config/Format", long(mode_));
    // Only the three modes exist; another number leaves the default.
    if (stored >= 0 && stored <= 2) mode_ = DisplayMode(stored);
  }
  // Created after the stored mode has been read, since it is handed over here, and before the
  // handlers are bound, because several of them use list_ without a test.
  list_ = new TraceListView(this, store_, mode_);

  Bind(wxEVT_MOVE, &TraceFrame::OnMove, this);
  Bind(wxEVT_SIZE, &TraceFrame::OnSize, this);
  Bind(wxEVT_CLOSE_WINDOW, &TraceFrame::OnClose, this);
  Bind(wxEVT_IDLE, &TraceFrame::OnIdle, this);
  Bind(wxEVT_SET_FOCUS, &TraceFrame::OnSetFocus, this);
  Bind(wxEVT_MENU, &TraceFrame::OnQuit, this, kIdQuit);
  Bind(wxEVT_MENU, &TraceFrame::OnAbout, this, kIdAbout);
  Bind(wxEVT_MENU, &TraceFrame::OnClear, this, kIdClear);
  // One handler for the id range from kIdHex to kIdBits; OnFormat works out the mode from the id.
  Bind(wxEVT_MENU, &TraceFrame::OnFormat, this, kIdHex, kIdBits);
  Bind(wxEVT_MENU, &TraceFrame::OnFilter, this, kIdFilter);
  Bind(wxEVT_MENU, &TraceFrame::OnTracerActive, this, kIdTracerActive);
  Bind(wxEVT_MENU, &TraceFrame::OnSaveAs, this, kIdSaveAs);
  Bind(wxEVT_MENU, &TraceFrame::OnLoadDump, this, kIdLoad);
  Bind(wxEVT_MENU, &TraceFrame::OnFind, this, kIdFind);
  Bind(wxEVT_MENU, &TraceFrame::OnFindNext, this, kIdFindNext);
  Bind(wxEVT_FIND, &TraceFrame::OnFindDialog, this);
  Bind(wxEVT_FIND_NEXT, &TraceFrame::OnFindDialog, this);
  Bind(wxEVT_FIND_CLOSE, &TraceFrame::OnFindClose, this);
  Bind(wxEVT_UPDATE_UI, &TraceFrame::OnUpdateTracerActive, this, kIdTracerActive);
  Bind(wxEVT_UPDATE_UI, &TraceFrame::OnUpdateFormat, this, kIdHex, kIdBits);
  Bind(wxEVT_UPDATE_UI, &TraceFrame::OnUpdateLoad, this, kIdLoad);
  Bind(wxEVT_UPDATE_UI, &TraceFrame::OnUpdateClearSave, this, kIdClear);
  Bind(wxEVT_UPDATE_UI, &TraceFrame::OnUpdateClearSave, this, kIdSaveAs);

  // A non-zero "Config/Start" starts the acquisition with the window, so
  // that the check mark and a running thread always go together; without a
  // device nothing starts and the mark stays off.
  const long start = Config() ? Config()->ReadLong("Config/Start", 0) : 0;
  if (start != 0 && device_.GetStatus() == 0) {
    // Setting the mark from code sends no menu event, so the acquisition has to be started
    // explicitly.
    GetMenuBar()->Check(kIdTracerActive, true);
    StartTracing();
  }
}

TraceFrame::~TraceFrame() = default;

void TraceFrame::BuildMenus() {
  // The menus are not deleted here: the menu bar owns them once appended, and the frame owns the
  // bar after SetMenuBar.
  auto* file = new wxMenu;
  for (const MenuRow& row : kFileMenu) {
    if (row.kind == wxITEM_SEPARATOR)
      file->AppendSeparator();
    else
      file->Append(row.id, pemtra::Tr(row.label), pemtra::Tr(row.help), row.kind);
  }
  auto* help = new wxMenu;
  help->Append(kIdAbout, pemtra::Tr("Ü&ber Tracer..."), pemtra::Tr("Zeigt Programminformationen an"));
  auto* bar = new wxMenuBar;
  bar->Append(file, pemtra::Tr("&Datei"));
  bar->Append(help, pemtra::Tr("&Hilfe"));
  SetMenuBar(bar);
}

void TraceFrame::BuildStatusBar() {
  CreateStatusBar(2, wxSTB_DEFAULT_STYLE, wxID_ANY, "status_line");
  // The first field takes the width left over; the second has a fixed 200 pixels and shows the
  // name of the filter profile.
  const int widths[] = {-1, 200};
  SetStatusWidths(2, widths);
  SetStatusText(pemtra::Tr("Bereit"), 0);
}

void TraceFrame::ApplyConfiguredProfile() {
  wxConfigBase* config = Config();
  if (!config) return;
  const wxString name = config->Read("Config/Profile", kNoProfile);
  // Without a profile the store keeps its initial filter and the second status field stays empty.
  if (name == kNoProfile) return;
  FilterProfile(name, config).Apply(store_);
  SetStatusText(name, 1);
}

void TraceFrame::RememberNormalRect() {
  // Once the window reports itself maximized the wait is over. This event is still ignored by the
  // next line, but after a later restore the normal rectangle is recorded again.
  if (IsMaximized()) awaitingMaximize_ = false;
  if (IsMaximized() || IsIconized() || awaitingMaximize_) return;
  wxRect r = GetRect();
  remembered_ = {r.x, r.y, r.width, r.height, 0};
}

void TraceFrame::OnMove(wxMoveEvent& event) {
  RememberNormalRect();
  // Skipping lets wx carry on with its own handling of the event.
  event.Skip();
}

void TraceFrame::OnSize(wxSizeEvent& event) {
  RememberNormalRect();
  if (list_) list_->SetSize(GetClientSize());
  event.Skip();
}

void TraceFrame::OnClose(wxCloseEvent&) {
  // The normal rectangle is saved together with the current state: a window closed while maximized
  // opens maximized next time and can still return to its former size.
  WindowPos stored = remembered_;
  stored.state = IsMaximized() ? 1 : IsIconized() ? 2 : 0;
  if (wxConfigBase* config = Config())
    config->Write("Config/WindowPos", wxString::FromUTF8(FormatWindowPos(stored)));
  if (findDialog_) {
    findDialog_->Destroy();
    findDialog_ = nullptr;
  }
  // Stopping drains the last blocks and may refresh the list, so it has to happen while the window
  // and its list still exist.
  if (acquisition_.Running()) StopTracing();
  Destroy();
}

void TraceFrame::OnIdle(wxIdleEvent& event) {
  DrainBlocks();
  event.Skip();
}

void TraceFrame::DrainBlocks() {
  // Draining comes first, so that records stored in this idle pass are shown in the same pass.
  acquisition_.DrainBlocks();
  RefreshIfStale();
}

void TraceFrame::RefreshIfStale() {
  if (!listStale_ || !list_) return;
  // Cleared before the refresh, so a mark set while the list refreshes is kept for the next pass.
  listStale_ = false;
  list_->RefreshList(true);
}

void TraceFrame::OnSetFocus(wxFocusEvent&) {
  // The frame passes the keyboard focus on, so keys reach the list.
  if (list_) list_->SetFocus();
}

// Goes through OnClose like the window's close button, so the place is saved and tracing stopped
// here too.
void TraceFrame::OnQuit(wxCommandEvent&) { Close(true); }

void TraceFrame::OnAbout(wxCommandEvent&) {
  AboutDialog about;
  about.ShowModal();
}

void TraceFrame::OnClear(wxCommandEvent&) {
  store_.Clear();
  list_->RefreshList(false);
}

void TraceFrame::OnFormat(wxCommandEvent& event) {
  // Relies on the three format ids being consecutive and in the order of DisplayMode: kIdHex gives
  // 0. OnUpdateFormat does the reverse to find the item to check.
  mode_ = DisplayMode(event.GetId() - kIdHex);
  if (wxConfigBase* config = Config()) config->Write("Config/Format", long(mode_));
}

void TraceFrame::OnFilter(wxCommandEvent&) {
  FilterProfileDialog dialog(this);
  if (dialog.ShowModal() != wxID_OK) return;
  wxConfigBase* config = Config();
  // The choice is read back from the configuration, not from the dialog. Unlike at the start,
  // kNoProfile is applied as well, because an earlier profile may already be in force in the
  // store.
  const wxString name = config ? config->Read("Config/Profile", kNoProfile) : wxString(kNoProfile);
  FilterProfile(name, config).Apply(store_);
  SetStatusText(name, 1);
}

void TraceFrame::StartTracing() { acquisition_.StartTracing(); }

void TraceFrame::StopTracing() {
  // The stop drains the last blocks; they are shown as well.
  acquisition_.StopTracing();
  RefreshIfStale();
}

void TraceFrame::OnTracerActive(wxCommandEvent& event) {
  // The mark follows the user's click; a period starts or stops only when
  // that changes whether one runs.
  const bool running = acquisition_.Running();
  if (event.IsChecked() && !running) StartTracing();
  if (!event.IsChecked() && running) StopTracing();
}

void TraceFrame::OnFind(wxCommandEvent&) {
  // The dialog is modeless, so the command can come again while it is open; the existing one then
  // gets the focus instead of a second being created.
  if (findDialog_) {
    findDialog_->SetFocus();
    return;
  }
  findData_.SetFlags(wxFR_DOWN);
  findData_.SetFindString(wxEmptyString);
  // The dialog keeps a pointer to findData_ and writes the user's input into it, so the data must
  // outlive the dialog. It also stays available to OnFindNext after the dialog has closed.
  findDialog_ = new wxFindReplaceDialog(this, &findData_, pemtra::Tr("Suchen"), wxFR_NOWHOLEWORD);
  findDialog_->Show();
}

void TraceFrame::Search() {
  if (list_->FindText(findData_)) return;
  TracerMessageBox(wxString::Format("\"%s\" kann nicht gefunden werden.", findData_.GetFindString()), GetTitle(),
                   wxOK | wxCENTRE, this);
}

void TraceFrame::OnFindNext(wxCommandEvent& event) {
  // With nothing to repeat, F3 opens the search dialog, or focuses it when it is already open.
  if (findData_.GetFindString().empty()) {
    OnFind(event);
    return;
  }
  Search();
}

void TraceFrame::OnFindDialog(wxFindDialogEvent&) {
  if (findData_.GetFindString().empty()) return;
  Search();
  // The search or its message box may have taken the focus; giving it back lets the user go on
  // searching from the dialog.
  if (findDialog_) findDialog_->SetFocus();
}

void TraceFrame::OnFindClose(wxFindDialogEvent&) {
  // Destroy instead of delete, as the event being handled comes from this dialog. The null pointer
  // lets OnFind create a new one.
  if (findDialog_) findDialog_->Destroy();
  findDialog_ = nullptr;
}

void TraceFrame::OnUpdateTracerActive(wxUpdateUIEvent& event) { event.Enable(device_.GetStatus() == 0); }

void TraceFrame::OnUpdateFormat(wxUpdateUIEvent& event) { event.Check(event.GetId() == int(mode_) + kIdHex); }

// A dump can be loaded only while no acquisition is running.
void TraceFrame::OnUpdateLoad(wxUpdateUIEvent& event) { event.Enable(!acquisition_.Running()); }

void TraceFrame::OnUpdateClearSave(wxUpdateUIEvent& event) { event.Enable(store_.GetCount() > 0); }

}  // namespace tracer
