/*
 * Keeps the executable's directory in a function-local static, created on first use;
 * InitAppDirectory must run before MakeAppPath can build paths in the program directory.
 */
#include "pemtra/appdir.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

namespace pemtra {

namespace {
wxString& Directory() {
  static wxString directory;
  return directory;
}
}  // namespace

void InitAppDirectory() {
  wxFileName exe(wxStandardPaths::Get().GetExecutablePath());
  Directory() = exe.GetPath(wxPATH_GET_VOLUME);
}

wxString GetAppDirectory() { return Directory(); }

wxString MakeAppPath(const wxString& name) {
  wxFileName path(Directory(), name);
  path.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
  return path.GetFullPath();
}

}  // namespace pemtra
