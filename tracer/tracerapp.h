// The trace viewer's application object: it owns the single-instance
// guard, the locale, the settings store and the link to the driver, and
// prepares them in a fixed order before the main window opens.
#pragma once
#include <memory>

#include <wx/app.h>
#include <wx/confbase.h>
#include <wx/intl.h>
#include <wx/snglinst.h>

#include "tracer/tracedevice.h"

namespace orvisk {
class RegistryConfig;
}

namespace tracer {

inline constexpr char kInstanceName[] = "Velmora ISDN Tracer";
inline constexpr char kDefaultTitle[] = "Velmora ISDN Tracer";

class CTracerApp : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;
  void OnFatalException() override;

  // Null until start-up got past the instance check.
  TraceDevice* Device() { return device_.get(); }

 private:
  // True when another instance holds the guard.
  bool AnotherInstanceRuns();
  void OpenSettings();
  static wxString Title();

  wxLocale locale_;
  std::unique_ptr<wxSingleInstanceChecker> guard_;
  wxConfigBase* previousConfig_ = nullptr;
  std::unique_ptr<orvisk::RegistryConfig> config_;
  // Opened only after the instance check: a second instance must never
  // reach the driver, whose trace switch the running one holds.
  std::unique_ptr<TraceDevice> device_;
};

}  // namespace tracer

wxDECLARE_APP(tracer::CTracerApp);
