// Tarnel: CAPI of this computer for applications on others, over TCP.
#include <cstring>
#include <memory>

#include <wx/cmdline.h>
#include <wx/intl.h>
#include <wx/log.h>

#include "pemtra/appdir.h"
#include "pemtra/locale.h"
#include "pemtra/queued_log.h"
#include "pemtra/service_base.h"
#include "pemtra/service_unit.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tarnel/remote_server.h"

namespace tarnel {

// The help text of option -p in OnInit spells this number out as well, so the two change together.
constexpr long kDefaultPort = 4711;

class RemoteApp : public pemtra::wxAppService {
 public:
  bool OnInit() override;
  int RunService() override;
  void OnServiceStop() override;
  int OnExit() override;

 private:
  wxLocale locale_;
  // Built by OnInit, run by RunService and destroyed in OnExit.
  std::unique_ptr<tarnel::RemoteServer> server_;
  wxLog* previousLog_ = nullptr;
};

bool RemoteApp::OnInit() {
  pemtra::InitAppDirectory();
  pemtra::InitLocale(locale_, pemtra::GetAppDirectory(), "tarnel");
  platform::RegistryInit(platform::DefaultStateDirectory());
  platform::SetStateDirectory(platform::DefaultStateDirectory());

  wxCmdLineParser parser(argc, argv);
  parser.SetLogo(_("Brenthalix - CAPI fuer andere Rechner im Netz"));
  parser.AddSwitch("i", "install", _("Service installieren"));
  parser.AddSwitch("u", "remove", _("Service deinstallieren"));
  parser.AddOption("p", "port", _("TCP Port [Standard=4711]"), wxCMD_LINE_VAL_NUMBER);
  parser.AddParam(_("IP Adressen, an die der Dienst gebunden wird"), wxCMD_LINE_VAL_STRING,
                  wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
  if (!ParseServiceCommands(parser, _("Nutzung des CAPI Dienstes von anderen Rechnern im Netz"), true))
    return false;

  previousLog_ = wxLog::SetActiveTarget(new pemtra::QueuedLogTarget(nullptr, false));
  long port = kDefaultPort;
  // Found leaves `port` at 4711 when the option is absent. The range check comes before the casts
  // to uint16_t below, which would turn 65536 into 0.
  if (parser.Found("p", &port) && (port < 0 || port > 65535)) return false;

  server_ = std::make_unique<tarnel::RemoteServer>(tarnel::OpenCapiDevice,
                                                    [](const std::string& line) { wxLogMessage("%s", line); });
  // An empty address makes AddSocket listen on all local addresses.
  if (parser.GetParamCount() == 0) {
    server_->AddSocket(std::string(), uint16_t(port));
  } else {
    for (size_t i = 0; i < parser.GetParamCount(); ++i)
      server_->AddSocket(std::string(parser.GetParam(i).utf8_str()), uint16_t(port));
  }
  server_->StartDiscovery(uint16_t(port));
  // One open listener is enough to start: an address that fails is passed over, and so is a failed
  // discovery socket.
  return server_->ListenerCount() != 0;
}

int RemoteApp::RunService() {
  // The loop polls this descriptor and calls OnServiceStop on its own thread; Run returns once
  // Stop has set its flag.
  server_->SetStopFd(StopSignalFd(), [this] { OnServiceStop(); });
  server_->Run();
  return 0;
}

// Stop only sets a flag and wakes the loop; Run itself closes the connections on its way out.
void RemoteApp::OnServiceStop() {
  if (RunningAsService()) pemtra::NotifyServiceManager("STOPPING=1");
  server_->Stop();
}

int RemoteApp::OnExit() {
  // The server's log sink writes through wxLogMessage, so the server goes first, while the queued
  // target is still active. SetActiveTarget then returns that queued target, which is deleted
  // here.
  server_.reset();
  delete wxLog::SetActiveTarget(previousLog_);
  return wxAppService::OnExit();
}

}  // namespace tarnel

wxIMPLEMENT_APP_NO_MAIN(tarnel::RemoteApp);

int main(int argc, char** argv) {
  // From the start: a stop that arrives during start-up waits in the pipe
  // for the main loop instead of killing the process.
  pemtra::wxAppService::RouteStopSignals();
  // Only the first argument is compared, and ServiceMain gets a count of 1, that is, the program
  // name alone.
  if (argc >= 2 && std::strcmp(argv[1], "--svc") == 0) return pemtra::ServiceMain(1, argv);
  return wxEntry(argc, argv);
}
