/*
 * Routes message boxes through one stored function, falling back to wxMessageBox while that
 * function is empty.
 */
#include "tracer/messagebox.h"

#include <wx/msgdlg.h>

namespace tracer {

namespace {

// A local static is built on first call, so other static initializers can already use it.
MessageBoxFunction& Replacement() {
  static MessageBoxFunction function;
  return function;
}

}  // namespace

int TracerMessageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) {
  if (Replacement()) return Replacement()(text, caption, style, parent);
  return wxMessageBox(text, caption, style, parent);
}

void SetMessageBoxFunction(MessageBoxFunction function) { Replacement() = std::move(function); }

}  // namespace tracer
