// The program's own directory, for its catalogs and files beside it.
#pragma once
#include <wx/string.h>

namespace pemtra {

// Stores the directory of the running executable.
void InitAppDirectory();
// Empty before InitAppDirectory.
wxString GetAppDirectory();
// The full path of `name` in the program directory.
wxString MakeAppPath(const wxString& name);

}  // namespace pemtra
