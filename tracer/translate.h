// The program's texts are German message ids written in UTF-8. The
// toolkit's _() converts them with the C library's locale, which turns
// every id with an umlaut into an empty text under the C locale; Tr reads
// them as UTF-8 whatever the locale.
#pragma once
#include <wx/intl.h>
#include <wx/string.h>

namespace tracer {

inline wxString Tr(const char* id) { return wxGetTranslation(wxString::FromUTF8(id)); }

}  // namespace tracer
