// Selvit's crash report: a ZIP file in the user's home directory, written
// with the toolkit's ZIP stream (the toolkit's own debug report lives in its
// GUI libraries, which a console program on wxBase does not link).
#pragma once
#include <wx/string.h>

namespace selvit {

// Writes `directory`/Selvit.zip with one text entry, "crash.txt": the
// program, the time, the system, the toolkit version, `state` (what the
// program was doing) and the call stack where it is known. Returns the
// file's path, or an empty string when it could not be written.
wxString WriteCrashReport(const wxString& directory, const wxString& state);

}  // namespace selvit
