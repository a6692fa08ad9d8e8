#include "tracer/traceframe.h"

#include <wx/config.h>

namespace tracer {

namespace {

WindowPos StoredPlace() {
  wxConfigBase* config = wxConfigBase::Get(false);
  wxString text = config ? config->Read("Config/WindowPos", kDefaultWindowPos) : wxString(kDefaultWindowPos);
  return ParseWindowPos(std::string(text.utf8_str()));
}

}  // namespace

TraceFrame::TraceFrame(const wxString& title) {
  WindowPos place = StoredPlace();
  Create(nullptr, wxID_ANY, title, wxPoint(place.x, place.y), wxSize(place.width, place.height),
         wxDEFAULT_FRAME_STYLE, "frame");
  // Until the window has been in its normal state, the stored rectangle is
  // the one to keep: a window that opens and closes maximized keeps it.
  remembered_ = place;
  remembered_.state = 0;
  if (place.state == 1) Maximize();
  if (place.state == 2) Iconize();
  Bind(wxEVT_MOVE, &TraceFrame::OnMove, this);
  Bind(wxEVT_SIZE, &TraceFrame::OnSize, this);
  Bind(wxEVT_CLOSE_WINDOW, &TraceFrame::OnClose, this);
}

void TraceFrame::RememberNormalRect() {
  if (IsMaximized() || IsIconized()) return;
  wxRect r = GetRect();
  remembered_ = {r.x, r.y, r.width, r.height, 0};
}

void TraceFrame::OnMove(wxMoveEvent& event) {
  RememberNormalRect();
  event.Skip();
}

void TraceFrame::OnSize(wxSizeEvent& event) {
  RememberNormalRect();
  event.Skip();
}

void TraceFrame::OnClose(wxCloseEvent&) {
  WindowPos stored = remembered_;
  stored.state = IsMaximized() ? 1 : IsIconized() ? 2 : 0;
  if (wxConfigBase* config = wxConfigBase::Get(false))
    config->Write("Config/WindowPos", wxString::FromUTF8(FormatWindowPos(stored)));
  Destroy();
}

}  // namespace tracer
