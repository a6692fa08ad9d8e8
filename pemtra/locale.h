// The user-interface language and the message catalogs of a program.
#pragma once
#include <wx/intl.h>
#include <wx/string.h>

namespace pemtra {

// The language code of the system language ("de" of "de_DE"); empty when
// the toolkit does not know the language.
wxString SystemLanguageCode();

// Sets up `locale`: the system language when `directory`/<code> exists,
// else English; then the catalogs `catalog` and "pemtra" (German message
// ids) and the toolkit's own. Returns the language code used for the test
// of the folder.
wxString InitLocale(wxLocale& locale, const wxString& directory, const wxString& catalog);

// A text of the program's catalog. The message ids are German UTF-8; the
// toolkit's _() reads them in the C library's character set and loses every
// umlaut under a locale that is not UTF-8 (the C locale of a service).
inline wxString Tr(const char* id) { return wxGetTranslation(wxString::FromUTF8(id)); }

}  // namespace pemtra
