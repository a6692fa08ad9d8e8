// Orvisk: chooses whether the user-mode CAPI library uses the local CAPI or
// a remote Tarnel, and tells which is chosen (also as its exit code).
#include <cstdio>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "orvisk/registry_config.h"
#include "pemtra/appdir.h"
#include "pemtra/locale.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace orvisk {

const char kNotice[] = "(c) Velmora ISDN";

class RemoteConfigApp : public wxAppConsole {
 public:
  bool OnInit() override;
  void OnInitCmdLine(wxCmdLineParser& parser) override;
  bool OnCmdLineParsed(wxCmdLineParser& parser) override;
  int OnRun() override;
  int OnExit() override;

 private:
  wxString Logo() const { return wxString(_("Brenthalix Konfiguration ")) + kNotice; }
  static void Print(const wxString& text) { std::fputs(text.utf8_str(), stdout); }

  wxLocale locale_;
  wxConfigBase* previous_ = nullptr;
  orvisk::RegistryConfig* config_ = nullptr;
};

bool RemoteConfigApp::OnInit() {
  // Must precede InitLocale, which is handed this directory; GetAppDirectory is empty until then.
  pemtra::InitAppDirectory();
  pemtra::InitLocale(locale_, pemtra::GetAppDirectory(), "orvisk");
  SetAppName("velmora");
  // SetActiveTarget hands back the former log target, which the caller must then delete.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  platform::RegistryInit(platform::DefaultStateDirectory());
  config_ = new orvisk::RegistryConfig("velmora", "Velmora ISDN");
  // The former global object is kept for OnExit to put back; OnRun reaches config_ through the
  // global one.
  previous_ = wxConfigBase::Set(config_);
  config_->SetPath("/Ferrow");
  // The base class parses the command line here and calls OnInitCmdLine and OnCmdLineParsed, so
  // config_ and its path must be ready by now.
  return wxAppConsole::OnInit();
}

void RemoteConfigApp::OnInitCmdLine(wxCmdLineParser& parser) {
  parser.SetLogo(Logo());
  parser.AddSwitch("h", "help", _("Diese Hilfe anzeigen"), wxCMD_LINE_OPTION_HELP);
  parser.AddSwitch("d", "display", _("Aktuelle Einstellung anzeigen"));
  parser.AddSwitch("u", "uninstall", _("Lokales CAPI verwenden"));
  parser.AddOption("i", "install", _("Remote Adresse (a.b.c.d:p)"));
}

bool RemoteConfigApp::OnCmdLineParsed(wxCmdLineParser& parser) {
  const wxString header = Logo() + "\n";
  wxString address;
  // One action per run: with -i present, -u and -d are ignored. A failed write still returns true,
  // because false would end the program before OnRun.
  if (parser.Found("i", &address)) {
    // Confirm only what the registry really took.
    if (!config_->Write("IsRemote", 1L) || !config_->Write("RemoteAddress", address)) {
      Print(header);
      wxLogError(_("Die Einstellung konnte nicht gespeichert werden"));
      return true;
    }
    Print(header + wxString::Format(_("Brenthalix an %s wird verwendet\n"), address));
  } else if (parser.Found("u")) {
    // Only the flag changes; a stored RemoteAddress stays in the registry.
    if (!config_->Write("IsRemote", 0L)) {
      Print(header);
      wxLogError(_("Die Einstellung konnte nicht gespeichert werden"));
      return true;
    }
    Print(header + _("Lokales CAPI wird verwendet\n"));
  } else if (parser.Found("d")) {
    Print(header);
    if (config_->ReadLong("IsRemote", 0) == 0)
      Print(_("Lokales CAPI wird verwendet\n"));
    else
      Print(wxString::Format(_("Brenthalix an %s wird verwendet\n"), config_->Read("RemoteAddress", wxString())));
  }
  return true;
}

// Read after the switches have been handled, so the exit code reflects a change just made: 0 for
// local, also when nothing is stored, and 1 after -i.
int RemoteConfigApp::OnRun() { return int(wxConfigBase::Get()->ReadLong("IsRemote", 0)); }

int RemoteConfigApp::OnExit() {
  // The global pointer is moved away before config_ is deleted, so that it does not name a dead
  // object.
  wxConfigBase::Set(previous_);
  delete config_;
  config_ = nullptr;
  return wxAppConsole::OnExit();
}

}  // namespace orvisk

wxIMPLEMENT_APP_CONSOLE(orvisk::RemoteConfigApp);
