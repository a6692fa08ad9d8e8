/*
 * Builds a plain-text report in memory and stores it as the one entry of a ZIP archive. The text
 * is complete before the entry is opened, and every stage of the writing must succeed for the path
 * to be returned.
 */
#include "selvit/crash_report.h"

#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/stackwalk.h>
#include <wx/utils.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

namespace selvit {

namespace {

#if wxUSE_STACKWALKER
// Walk calls OnStackFrame for one frame after another, so the trace grows in text, one line per
// frame.
class StackText : public wxStackWalker {
 public:
  wxString text;

 protected:
  void OnStackFrame(const wxStackFrame& frame) override {
    text += wxString::Format("#%zu %s", frame.GetLevel(), frame.GetName());
    if (frame.HasSourceLocation()) text += wxString::Format(" (%s:%zu)", frame.GetFileName(), frame.GetLine());
    text += "\n";
  }
};
#endif

wxString ReportText(const wxString& state) {
  wxString text;
  text << "Selvit\n"
       << "Time: " << wxDateTime::Now().FormatISOCombined(' ') << "\n"
       << "System: " << wxGetOsDescription() << "\n"
       << "Toolkit: " << wxVERSION_STRING << "\n"
       << "State: " << state << "\n";
#if wxUSE_STACKWALKER
  StackText stack;
  stack.Walk(2);
  text << "Stack:\n" << stack.text;
#endif
  return text;
}

}  // namespace

wxString WriteCrashReport(const wxString& directory, const wxString& state) {
  const wxString path = wxFileName(directory, "Selvit", "zip").GetFullPath();
  wxFFileOutputStream file(path);
  if (!file.IsOk()) return wxString();
  wxZipOutputStream zip(file);
  // The buffer may point into the string: both live to the end.
  const wxString report = ReportText(state);
  const wxScopedCharBuffer text = report.utf8_str();
  // The chain stops at the first failure. The order matters: closing the ZIP stream writes the
  // archive's directory into the file stream, so the file has to be closed last.
  bool ok = zip.PutNextEntry("crash.txt") && zip.Write(text.data(), text.length()).IsOk() && zip.CloseEntry() &&
            zip.Close() && file.Close();
  if (!ok) {
    wxRemoveFile(path);
    return wxString();
  }
  return path;
}

}  // namespace selvit
