// Selvit: reads the driver's configuration into a file (-r), writes a file
// into the driver (-w). The interactive menus are not part of this version.
//
// Exit codes: 0 done; 1 the command line asks for no single mode (both -r
// and -w, neither, or a bad option); 2 no usable driver device; 3 a file or
// driver operation failed (the driver's configuration is then unchanged).
#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "morvane/adapter/configblock.h"
#include "pemtra/appdir.h"
#include "pemtra/locale.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "selvit/capi_access.h"
#include "selvit/config_model.h"
#include "selvit/crash_report.h"

namespace selvit {

enum ExitCode { kDone = 0, kCommandLine = 1, kNoDriver = 2, kFailed = 3 };

// A text in the program's catalog. The message ids are German UTF-8; the
// toolkit's _() would read them in the C library's character set and lose
// every umlaut under a locale that is not UTF-8.
wxString Tr(const char* id) { return wxGetTranslation(wxString::FromUTF8(id)); }

class ConsoleApp : public wxAppConsole {
 public:
  bool OnInit() override;
  int OnRun() override;
  void OnFatalException() override;

 private:
  int WriteToDriver(CapiAccess& capi, const wxString& file);
  int ReadFromDriver(CapiAccess& capi, const wxString& file);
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

wxString LoadMessage(FileStatus status, const wxString& file) {
  switch (status) {
    case FileStatus::kOk: break;
    case FileStatus::kCannotOpen: return wxString::Format(Tr("Die Datei '%s' kann nicht geöffnet werden."), file);
    case FileStatus::kTooLarge:
      return wxString::Format(Tr("Die Datei '%s' ist größer als 32768 Byte und keine Konfiguration."), file);
    case FileStatus::kEmpty: return wxString::Format(Tr("Die Datei '%s' enthält keine Konfiguration."), file);
    case FileStatus::kBroken: return wxString::Format(Tr("Die Datei '%s' ist abgeschnitten oder beschädigt."), file);
    case FileStatus::kReadError:
    case FileStatus::kWriteError:
    case FileStatus::kNotSerializable: return wxString::Format(Tr("Die Datei '%s' kann nicht gelesen werden."), file);
  }
  return wxString();
}

wxString SerializeMessage(const SerializeError& error) {
  switch (error.kind) {
    case SerializeError::kNone: break;
    case SerializeError::kTooLarge:
      return wxString::Format(Tr("Die Konfiguration wäre %zu Byte groß, höchstens 32768 sind möglich."), error.size);
    case SerializeError::kTextTooLong:
      return wxString::Format(Tr("Ein Text (Schlüssel %u) ist %zu Byte lang, höchstens 255 sind möglich."),
                              unsigned(error.key), error.size);
    case SerializeError::kListTooLong:
      return wxString::Format(Tr("Eine Liste (Schlüssel %u) hat %zu Einträge, höchstens 255 sind möglich."),
                              unsigned(error.key), error.size);
  }
  return wxString();
}

wxString SaveMessage(FileStatus status, const SerializeError& error, const wxString& file) {
  switch (status) {
    case FileStatus::kOk: return wxString();
    case FileStatus::kNotSerializable: return SerializeMessage(error);
    case FileStatus::kCannotOpen: return wxString::Format(Tr("Die Datei '%s' kann nicht angelegt werden."), file);
    default: return wxString::Format(Tr("Die Datei '%s' kann nicht geschrieben werden."), file);
  }
}

}  // namespace

bool ConsoleApp::OnInit() {
  wxHandleFatalExceptions();
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxLog::DisableTimestamp();
  pemtra::InitAppDirectory();
  pemtra::InitLocale(locale_, pemtra::GetAppDirectory(), "selvit");
  // The device's name may be set in the registry (the device class key).
  platform::SetStateDirectory(platform::DefaultStateDirectory());
  platform::RegistryInit(platform::DefaultStateDirectory());

  parser_.SetCmdLine(argc, argv);
  parser_.SetLogo(wxString("CAPI Configuration (c) Velmora ISDN\n") +
                  Tr("Ohne '-r' oder '-w' zeigt Selvit später seine Menüs; diese Version kennt sie noch nicht."));
  parser_.AddSwitch("h", "help", Tr("Diese Hilfe anzeigen"), wxCMD_LINE_OPTION_HELP);
  parser_.AddOption("r", "read", Tr("Konfiguration auslesen"));
  parser_.AddOption("w", "write", Tr("Konfiguration schreiben"));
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
    wxLogError(Tr("Kein oder ungültiger CAPI Treiber installiert!"));
    return kNoDriver;
  }
  if (read && write) {
    wxLogError(Tr("Bitte geben Sie entweder '-r' oder '-w' an, aber nicht beide!"));
    return kCommandLine;
  }
  if (write) return WriteToDriver(capi, writeFile);
  if (read) return ReadFromDriver(capi, readFile);
  wxLogError(Tr("Die Menüs gibt es in dieser Version noch nicht: bitte '-r' oder '-w' angeben."));
  parser_.Usage();
  return kCommandLine;
}

int ConsoleApp::WriteToDriver(CapiAccess& capi, const wxString& file) {
  state_ = "write " + file;
  Print(wxString::Format(Tr("Lade Konfiguration aus '%s'\n"), file));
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
    wxLogError(wxString::Format(Tr("Die Datei '%s' enthält keine Konfiguration."), file));
  } else if (!morvane::ValidateConfigBlock(block.data(), block.size())) {
    wxLogError(wxString::Format(Tr("Die Datei '%s' ist abgeschnitten oder beschädigt."), file));
  } else {
    Print(wxString(Tr("Schreibe Konfiguration in CAPI")) + "\n");
    if (capi.WriteConfiguration(block)) {
      model.modified = false;
      return kDone;
    }
    wxLogError(Tr("Der Treiber hat die Konfiguration nicht übernommen."));
    return kFailed;
  }
  wxLogError(Tr("Die Konfiguration des Treibers bleibt unverändert."));
  return kFailed;
}

int ConsoleApp::ReadFromDriver(CapiAccess& capi, const wxString& file) {
  state_ = "read " + file;
  Print(wxString(Tr("Lese Konfiguration von CAPI")) + "\n");
  Bytes image;
  if (!capi.ReadConfiguration(&image)) {
    wxLogError(Tr("Die Konfiguration konnte nicht vom Treiber gelesen werden."));
    return kFailed;
  }
  ConfigModel model;
  model.ParseConfigBlock(image.data(), image.size());
  Print(wxString::Format(Tr("Schreibe Konfiguration nach '%s'\n"), file));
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
                     wxString::Format(Tr("Selvit ist abgestürzt; der Bericht liegt in '%s'."), report).utf8_str()));
  }
}

}  // namespace selvit

wxIMPLEMENT_APP_CONSOLE(selvit::ConsoleApp);
