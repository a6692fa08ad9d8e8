// Selvit: reads the driver's configuration into a file (-r), writes a file
// into the driver (-w), or, without either, runs its text menus.
//
// Exit codes: 0 done; 1 the command line asks for no single mode (both -r
// and -w, or a bad option); 2 no usable driver device; 3 a file or driver
// operation failed (the driver's configuration is then unchanged).
#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "morvane/adapter/configblock.h"
#include "pemtra/appdir.h"
#include "pemtra/fatal_signals.h"
#include "pemtra/locale.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "selvit/capi_access.h"
#include "selvit/config_model.h"
#include "selvit/connection_test.h"
#include "selvit/main_menu.h"
#include "selvit/terminal.h"
#include "selvit/crash_report.h"
#include "selvit/messages.h"

namespace selvit {

enum ExitCode { kDone = 0, kCommandLine = 1, kNoDriver = 2, kFailed = 3 };


class ConsoleApp : public wxAppConsole {
 public:
  bool OnInit() override;
  int OnRun() override;
  void OnFatalException() override;

 private:
  int WriteToDriver(CapiAccess& capi, const wxString& file);
  int ReadFromDriver(CapiAccess& capi, const wxString& file);
  int RunMenus(CapiAccess& capi);
  static void Print(const wxString& text) {
    std::fputs(text.utf8_str(), stdout);
    std::fflush(stdout);
  }

  wxLocale locale_;
  wxCmdLineParser parser_;
  int parsed_ = 0;  // the parser's answer: 0 parsed, -1 help shown, > 0 error shown
  wxString state_ = "start";
};

namespace {

std::string FileSystemName(const wxString& file) { return std::string(file.fn_str()); }

}  // namespace

bool ConsoleApp::OnInit() {
  wxHandleFatalExceptions();
  // No event loop runs here to take a sent signal's report off the handler:
  // every report is written in place, bounded.
  pemtra::RouteFatalSignals(-1);
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxLog::DisableTimestamp();
  pemtra::InitAppDirectory();
  pemtra::InitLocale(locale_, pemtra::GetAppDirectory(), "selvit");
  // The device's name may be set in the registry (the device class key).
  platform::SetStateDirectory(platform::DefaultStateDirectory());
  platform::RegistryInit(platform::DefaultStateDirectory());

  parser_.SetCmdLine(argc, argv);
  parser_.SetLogo(wxString("CAPI Configuration (c) Velmora ISDN\n") +
                  TrWx("Ohne '-r' oder '-w' zeigt Selvit seine Menüs."));
  parser_.AddSwitch("h", "help", TrWx("Diese Hilfe anzeigen"), wxCMD_LINE_OPTION_HELP);
  parser_.AddOption("r", "read", TrWx("Konfiguration auslesen"));
  parser_.AddOption("w", "write", TrWx("Konfiguration schreiben"));
  parsed_ = parser_.Parse(true);
  // Help and errors have shown the usage; OnRun ends the program with the
  // matching code without opening the device.
  return true;
}

int ConsoleApp::OnRun() {
  if (parsed_ < 0) return kDone;
  if (parsed_ > 0) return kCommandLine;
  wxString readFile, writeFile;
  const bool read = parser_.Found("r", &readFile);
  const bool write = parser_.Found("w", &writeFile);

  state_ = "open device";
  CapiAccess capi;
  if (!capi.IsOpen()) {
    wxLogError(TrWx("Kein oder ungültiger CAPI Treiber installiert!"));
    return kNoDriver;
  }
  if (read && write) {
    wxLogError(TrWx("Bitte geben Sie entweder '-r' oder '-w' an, aber nicht beide!"));
    return kCommandLine;
  }
  if (write) return WriteToDriver(capi, writeFile);
  if (read) return ReadFromDriver(capi, readFile);
  return RunMenus(capi);
}

namespace {

// The driver's banner for the menus' header: the device is opened for it
// and closed again.
std::string Banner() {
  CapiAccess capi;
  return ToScreen(capi.GetManufacturer(0));
}

// Sends the model; the reason when the driver did not take it.
std::string Activate(ConfigModel& model) {
  Bytes block;
  SerializeError error;
  if (!model.SerializeConfigBlock(&block, &error)) return std::string(SerializeMessage(error).utf8_str());
  CapiAccess capi;
  if (!capi.IsOpen()) return Tr("Kein oder ungültiger CAPI Treiber installiert!");
  if (!capi.WriteConfiguration(block)) return Tr("Der Treiber hat die Konfiguration nicht übernommen.");
  model.modified = false;
  return std::string();
}

}  // namespace

int ConsoleApp::RunMenus(CapiAccess& capi) {
  state_ = "menus";
  Bytes image;
  ConfigModel model;
  if (capi.ReadConfiguration(&image)) model.ParseConfigBlock(image.data(), image.size());
  uint16_t codes[256] = {};
  const size_t count = capi.GetAdapterModels(codes);
  capi.Close();  // every later use opens the device anew
  TerminalIo terminal;
  Console console(terminal, model, Banner, Activate);
  LineMenus lines(console, [&console](LineConfig& line) {
    ConnectionTest(console, line, [] {
      return std::make_unique<AccessChannel>(std::chrono::steady_clock::now() + kConnectionTestBound);
    });
  });
  MainMenu menu(console, lines, std::vector<uint16_t>(codes, codes + count));
  menu.Run();
  return kDone;
}

int ConsoleApp::WriteToDriver(CapiAccess& capi, const wxString& file) {
  state_ = "write " + file;
  Print(wxString::Format(TrWx("Lade Konfiguration aus '%s'\n"), file));
  ConfigModel model;
  const FileStatus loaded = LoadConfigFile(FileSystemName(file), &model);
  Bytes block;
  SerializeError error;
  if (loaded != FileStatus::kOk) {
    wxLogError(LoadMessage(loaded, file));
  } else if (!model.SerializeConfigBlock(&block, &error)) {
    wxLogError(SerializeMessage(error));
  } else if (block.empty()) {
    // Sending it would remove the driver's whole configuration.
    wxLogError(wxString::Format(TrWx("Die Datei '%s' enthält keine Konfiguration."), file));
  } else if (!morvane::ValidateConfigBlock(block.data(), block.size())) {
    wxLogError(wxString::Format(TrWx("Die Datei '%s' ist abgeschnitten oder beschädigt."), file));
  } else {
    Print(wxString(TrWx("Schreibe Konfiguration in CAPI")) + "\n");
    if (capi.WriteConfiguration(block)) {
      model.modified = false;
      return kDone;
    }
    wxLogError(TrWx("Der Treiber hat die Konfiguration nicht übernommen."));
    return kFailed;
  }
  wxLogError(TrWx("Die Konfiguration des Treibers bleibt unverändert."));
  return kFailed;
}

int ConsoleApp::ReadFromDriver(CapiAccess& capi, const wxString& file) {
  state_ = "read " + file;
  Print(wxString(TrWx("Lese Konfiguration von CAPI")) + "\n");
  Bytes image;
  if (!capi.ReadConfiguration(&image)) {
    wxLogError(TrWx("Die Konfiguration konnte nicht vom Treiber gelesen werden."));
    return kFailed;
  }
  ConfigModel model;
  model.ParseConfigBlock(image.data(), image.size());
  Print(wxString::Format(TrWx("Schreibe Konfiguration nach '%s'\n"), file));
  SerializeError error;
  const FileStatus saved = SaveConfigFile(FileSystemName(file), model, &error);
  if (saved == FileStatus::kOk) return kDone;
  wxLogError(SaveMessage(saved, error, file));
  return kFailed;
}

void ConsoleApp::OnFatalException() {
  const wxString report = WriteCrashReport(wxGetHomeDir(), state_);
  if (!report.empty()) {
    std::fprintf(stderr, "%s\n",
                 static_cast<const char*>(
                     wxString::Format(TrWx("Selvit ist abgestürzt; der Bericht liegt in '%s'."), report).utf8_str()));
  }
}

}  // namespace selvit

wxIMPLEMENT_APP_CONSOLE(selvit::ConsoleApp);
