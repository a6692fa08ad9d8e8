// The trace viewer's main window. So far it holds what the program needs
// to run: the title, its place from "Config/WindowPos" (maximized or
// minimized as stored) and the place written back on close. The menus, the
// status bar, the trace list and the find dialog come with the next step.
#pragma once
#include <wx/frame.h>

#include "tracer/windowpos.h"

namespace tracer {

class TraceFrame : public wxFrame {
 public:
  explicit TraceFrame(const wxString& title);

  // The rectangle of the last normal state, kept while maximized.
  const WindowPos& Remembered() const { return remembered_; }

 private:
  void OnMove(wxMoveEvent& event);
  void OnSize(wxSizeEvent& event);
  void OnClose(wxCloseEvent& event);
  void RememberNormalRect();

  WindowPos remembered_;
};

}  // namespace tracer
