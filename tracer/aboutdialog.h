// The about box and the splash window: the program's picture beside the
// product name and two short lines. As about box it is shown modally and
// ends with OK; as splash window it shows itself at once and destroys
// itself when its time is up, or earlier on a click or a key.
#pragma once
#include <wx/dialog.h>
#include <wx/timer.h>

namespace tracer {

class AboutDialog : public wxDialog {
 public:
  static constexpr int kTimerId = 300;
  static constexpr int kSplashMilliseconds = 3000;

  // The about box.
  AboutDialog();
  // The splash window, shown for `milliseconds`.
  explicit AboutDialog(int milliseconds);

  bool Show(bool show = true) override;

 private:
  void Build();
  void Close();
  void OnTimer(wxTimerEvent& event);

  bool splash_ = false;
  int milliseconds_ = 0;
  wxTimer timer_;
};

}  // namespace tracer
