// A console application base for programs that run both in a terminal and
// as a systemd service: "-i" writes and enables the service's unit, "-u"
// stops, disables and deletes it, "--svc" (the unit's command line) starts
// the program with the parameters stored at installation. SIGTERM, SIGINT
// and SIGHUP reach the main loop through a self-pipe as the service-stop
// event; the service manager hears READY=1 and STOPPING=1.
#pragma once
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/cmdline.h>

namespace pemtra {

class wxAppService : public wxAppConsole {
 public:
  static bool RunningAsService();
  // Adds q/quiet, parses, and carries out i (install) or u (remove). True:
  // go on with the normal start.
  bool ParseServiceCommands(wxCmdLineParser& parser, const wxString& description, bool continueWithout);
  // Always false interactively (the program ends after installing); true
  // inside the running service.
  bool InstallService(const wxString& description, bool automatic);
  bool RemoveService();

  // Reports running, routes the stop signals, and runs RunService.
  int OnRun() override;
  // The main loop; the default is the toolkit's.
  virtual int RunService();
  // The service-stop event; the default leaves the main loop.
  virtual void OnServiceStop();

  // The read end of the self-pipe that the stop signals write to.
  static int StopSignalFd();
  // Installs the handlers of SIGTERM, SIGINT and SIGHUP.
  static void RouteStopSignals();

  // The unit's folder: $MORVANE_UNIT_DIR, else /etc/systemd/system.
  static std::string UnitDirectory();

 protected:
  bool quiet_ = false;

 private:
  void Say(const wxString& text);
};

// The entry of "--svc": the program path and the parameters stored in the
// service key (at most 31), then the toolkit's entry.
int ServiceMain(int argc, char** argv);

}  // namespace pemtra
