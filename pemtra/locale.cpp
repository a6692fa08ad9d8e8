#include "pemtra/locale.h"

#include <wx/filename.h>
#include <wx/log.h>

namespace pemtra {

wxString SystemLanguageCode() {
  int language = wxLocale::GetSystemLanguage();
  const wxLanguageInfo* info = language == wxLANGUAGE_UNKNOWN ? nullptr : wxLocale::GetLanguageInfo(language);
  if (info == nullptr) return wxString();
  return info->CanonicalName.BeforeFirst('_');
}

wxString InitLocale(wxLocale& locale, const wxString& directory, const wxString& catalog) {
  wxString code = SystemLanguageCode();
  static wxArrayString prefixes;
  if (prefixes.Index(directory) == wxNOT_FOUND) {
    prefixes.Add(directory);
    wxLocale::AddCatalogLookupPathPrefix(directory);
  }
  // Without a language the toolkit knows, the program speaks English.
  bool localized = !code.empty() && wxFileName::DirExists(directory + wxFileName::GetPathSeparator() + code);
  {
    // A system without an English C library locale still gets English
    // texts; the toolkit's complaint about it is no news to the user.
    wxLogNull quiet;
    locale.Init(localized ? wxLANGUAGE_DEFAULT : wxLANGUAGE_ENGLISH, wxLOCALE_LOAD_DEFAULT);
  }
  locale.AddCatalog(catalog, wxLANGUAGE_GERMAN, wxString());
  locale.AddCatalog("pemtra", wxLANGUAGE_GERMAN, wxString());
  // Debian names the toolkit's catalog after its version.
  if (!locale.AddCatalog("wxstd")) locale.AddCatalog("wxstd-3.2");
  return code;
}

}  // namespace pemtra
