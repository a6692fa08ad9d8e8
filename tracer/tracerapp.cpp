#include "tracer/tracerapp.h"

#include <wx/debugrpt.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "orvisk/registry_config.h"
#include "pemtra/appdir.h"
#include "pemtra/fatal_signals.h"
#include "pemtra/locale.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tracer/aboutdialog.h"
#include "tracer/capturestore.h"
#include "tracer/filterprofile.h"
#include "tracer/traceframe.h"

wxIMPLEMENT_APP(tracer::CTracerApp);

namespace tracer {

namespace {

// The process's one capture store, from program start to program end.
CaptureStore& Store() {
  static CaptureStore store;
  return store;
}

}  // namespace

bool CTracerApp::OnInit() {
  wxHandleFatalExceptions(true);
  pemtra::RouteSentFatalSignalsThroughTheLoop();
  // Every log message goes to standard error, never into a message box.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  pemtra::InitAppDirectory();
  pemtra::InitLocale(locale_, pemtra::GetAppDirectory(), "tracer");
  if (AnotherInstanceRuns()) {
    wxLogError("%s", pemtra::Tr("Programm läuft schon"));
    guard_.reset();
    pemtra::StopRoutingThroughTheLoop();  // no OnExit follows a refused start
    return false;
  }
  OpenSettings();
  device_ = std::make_unique<TraceDevice>();

  auto* frame = new TraceFrame(Title(), Store(), *device_);
  SetTopWindow(frame);
  auto* splash = new AboutDialog(AboutDialog::kSplashMilliseconds);
  frame->Show();
  splash->Raise();
  return true;
}

bool CTracerApp::AnotherInstanceRuns() {
  wxLogNull quiet;
  // The lock file lies in the user's home directory.
  guard_ = std::make_unique<wxSingleInstanceChecker>();
  if (!guard_->Create(kInstanceName)) return false;  // no guard: run unguarded
  return guard_->IsAnotherRunning();
}

void CTracerApp::OpenSettings() {
  platform::RegistryInit(platform::DefaultStateDirectory());
  config_ = std::make_unique<orvisk::RegistryConfig>("velmora", "Velmora ISDN",
                                                      wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE);
  previousConfig_ = wxConfigBase::Set(config_.get());
  config_->SetPath("/Tracer");
  if (!config_->HasGroup("Profiles")) WriteDefaultProfiles(*config_);
}

wxString CTracerApp::Title() {
  wxString path = pemtra::MakeAppPath("oeminfo.dat");
  if (!wxFileExists(path)) return kDefaultTitle;
  wxFileConfig oem(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
  return oem.Read("/OEM/CapiTracer", kDefaultTitle);
}

int CTracerApp::OnExit() {
  pemtra::StopRoutingThroughTheLoop();
  if (config_) {
    wxConfigBase::Set(previousConfig_);
    config_.reset();
    platform::RegistryShutdown();
  }
  guard_.reset();
  // Tracing off and the handle closed before the toolkit goes.
  device_.reset();
  return 0;
}

void CTracerApp::OnFatalException() {
  wxDebugReportCompress report;
  report.SetCompressedFileDirectory(wxGetHomeDir());
  report.SetCompressedFileBaseName("tracer");
  report.AddAll(wxDebugReport::Context_Exception);
  report.Process();
}

}  // namespace tracer
