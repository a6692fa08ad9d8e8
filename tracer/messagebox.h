// The message boxes of the trace viewer's windows go through one function,
// so that the windows' tests can answer them in place of a user.
#pragma once
#include <functional>

#include <wx/string.h>

class wxWindow;

namespace tracer {

// The fixed caption of the filter and save messages.
inline constexpr char kMessageCaption[] = "Velmora ISDN Tracer";

using MessageBoxFunction = std::function<int(const wxString& text, const wxString& caption, long style,
                                             wxWindow* parent)>;

// Shows a message box (the toolkit's wxMessageBox unless replaced) and
// returns the button pressed (wxOK, wxYES, wxNO, wxCANCEL).
int TracerMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent = nullptr);
// Replaces the function; an empty one restores the toolkit's.
void SetMessageBoxFunction(MessageBoxFunction function);

}  // namespace tracer
