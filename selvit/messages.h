// The texts of Selvit's file and configuration failures, shared by the run
// modes and the menus.
#pragma once
#include <wx/string.h>

#include "selvit/config_model.h"

namespace selvit {

// A text in the program's catalog. The message ids are German UTF-8; the
// toolkit's _() would read them in the C library's character set and lose
// every umlaut under a locale that is not UTF-8.
wxString TrWx(const char* id);

wxString LoadMessage(FileStatus status, const wxString& file);
wxString SerializeMessage(const SerializeError& error);
wxString SaveMessage(FileStatus status, const SerializeError& error, const wxString& file);

}  // namespace selvit
