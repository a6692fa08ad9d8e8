// The trace viewer's main window: the menu "&Datei" and "&Hilfe", a
// two-field status bar and the trace list filling the client area. It owns
// the acquisition of the driver's trace, keeps the display mode, runs the
// find dialog, the filter dialog and the save and load commands, and
// restores and stores its own place.
#pragma once
#include <memory>

#include <wx/fdrepdlg.h>
#include <wx/frame.h>

#include "tracer/acquisition.h"
#include "tracer/displaymode.h"
#include "tracer/windowpos.h"

namespace tracer {

class CaptureStore;
class TraceDevice;
class TraceSource;
class TraceListView;

// The menu commands.
enum MenuId : int {
  kIdClear = 100,
  kIdSaveAs = 101,
  kIdTracerActive = 103,
  kIdHex = 104,
  kIdStandard = 105,
  kIdBits = 106,
  kIdQuit = 107,
  kIdAbout = 108,
  kIdFilter = 109,
  kIdLoad = 113,
  kIdFind = 114,
  kIdFindNext = 115,
};

// "Config/Profile" when no profile is selected.
inline constexpr char kNoProfile[] = "NOXXX";

class TraceFrame : public wxFrame {
 public:
  // `store` is the process's capture store, `device` the driver link (it may
  // be closed: the tracer command then stays disabled).
  TraceFrame(const wxString& title, CaptureStore& store, TraceDevice& device);
  // The same, with the trace ring read from `ring` instead of the device
  // (the device still decides whether the tracer command is offered).
  TraceFrame(const wxString& title, CaptureStore& store, TraceDevice& device, TraceSource& ring);
  ~TraceFrame() override;

  // The rectangle of the last normal state, kept while maximized.
  const WindowPos& Remembered() const { return remembered_; }
  DisplayMode Mode() const { return mode_; }
  TraceListView& List() { return *list_; }
  bool Acquiring() { return acquisition_.Running(); }
  wxFindReplaceDialog* FindDialog() const { return findDialog_; }
  wxFindReplaceData& FindData() { return findData_; }

  // The commands, also for the tests' hands.
  void StopTracing();
  // What the frame does when it becomes idle: every queued block into the
  // store, then one refresh of the list for all of them.
  void DrainBlocks();

 protected:
  // The file choices of the save and load commands: the toolkit's file
  // dialogs; tests answer them in place of a user. ChooseSaveTarget is
  // false when the user cancelled; ChooseDump is empty then.
  virtual bool ChooseSaveTarget(const wxString& directory, wxString* path, int* filterIndex);
  virtual wxString ChooseDump();

 private:
  void BuildMenus();
  void BuildStatusBar();
  void ApplyConfiguredProfile();
  void StartTracing();

  void OnMove(wxMoveEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnClose(wxCloseEvent& event);
  void OnIdle(wxIdleEvent& event);
  void OnSetFocus(wxFocusEvent& event);
  void OnQuit(wxCommandEvent& event);
  void OnAbout(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);
  void OnFormat(wxCommandEvent& event);
  void OnFilter(wxCommandEvent& event);
  void OnTracerActive(wxCommandEvent& event);
  void OnSaveAs(wxCommandEvent& event);
  void OnLoadDump(wxCommandEvent& event);
  void OnFind(wxCommandEvent& event);
  void OnFindNext(wxCommandEvent& event);
  void OnFindDialog(wxFindDialogEvent& event);
  void OnFindClose(wxFindDialogEvent& event);
  void OnUpdateTracerActive(wxUpdateUIEvent& event);
  void OnUpdateFormat(wxUpdateUIEvent& event);
  void OnUpdateLoad(wxUpdateUIEvent& event);
  void OnUpdateClearSave(wxUpdateUIEvent& event);
  void RememberNormalRect();
  // The list once for every block that reached the store since the last.
  void RefreshIfStale();
  // Searches with the find data; the message box when nothing is found.
  void Search();

  CaptureStore& store_;
  TraceDevice& device_;
  WindowPos remembered_;
  // Opened maximized and the window manager has not maximized it yet: the
  // sizes the window passes through until then (a few pixels while it is
  // realized) are no place of the user's.
  bool awaitingMaximize_ = false;
  DisplayMode mode_ = DisplayMode::kStandard;
  TraceListView* list_ = nullptr;
  // Set when blocks reached the store and the list has not shown them yet.
  bool listStale_ = false;
  TraceAcquisition acquisition_;
  wxFindReplaceData findData_;
  wxFindReplaceDialog* findDialog_ = nullptr;
};

}  // namespace tracer
