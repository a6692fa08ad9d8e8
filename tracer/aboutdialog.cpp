/*
 * Builds one dialog that serves in two roles, told apart by splash_. Both constructors lay the
 * window out through Build, which also binds clicks, keys and the timer. The default one leaves
 * showing to its caller, while the timed one sets the flag and shows itself, which starts the
 * timer. Close and OnTimer are the two ways out, and both stop the timer before a splash is
 * destroyed.
 */
#include "tracer/aboutdialog.h"

#include <cstdlib>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "pemtra/locale.h"

namespace tracer {

namespace {

// The program's picture, 214 x 270, drawn here rather than kept as a file:
// a blue field that lightens towards the bottom with a band of signal
// steps across it.
wxBitmap Picture() {
  constexpr int kWidth = 214;
  constexpr int kHeight = 270;
  wxImage image(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Runs from 40 in the top row to 189 in the bottom one (40 + 269 * 150 / 270), so it fits an
      // unsigned char.
      unsigned char shade = static_cast<unsigned char>(40 + y * 150 / kHeight);
      bool high = (x / 24) % 2 == 0;
      // Columns 24 pixels wide alternate between heights 120 and 150: x 0 to 23 is high, 24 to 47
      // low. The distance test makes the level strokes five pixels thick; uprights one pixel wide
      // join them.
      bool line = std::abs(y - (high ? 120 : 150)) < 3 || (x % 24 == 0 && y >= 120 && y <= 150);
      if (line)
        image.SetRGB(x, y, 255, 255, 255);
      else
        image.SetRGB(x, y, 0, static_cast<unsigned char>(shade / 2), shade);
    }
  }
  return wxBitmap(image);
}

}  // namespace

AboutDialog::AboutDialog()
    : wxDialog(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxRESIZE_BORDER, "dialog"),
      timer_(this, kTimerId) {
  Build();
}

AboutDialog::AboutDialog(int milliseconds)
    : wxDialog(nullptr, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxRESIZE_BORDER, "dialog"),
      splash_(true),
      milliseconds_(milliseconds),
      timer_(this, kTimerId) {
  Build();
  // Comes after Build so that the timer handler is bound before Show starts the timer.
  Show();
}

void AboutDialog::Build() {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* picture = new wxStaticBitmap(this, wxID_ANY, Picture());
  row->Add(picture, 0, wxALL, 8);
  auto* lines = new wxBoxSizer(wxVERTICAL);
  wxStaticText* texts[] = {new wxStaticText(this, wxID_ANY, "Velmora ISDN"),
                           new wxStaticText(this, wxID_ANY, "Tracer"),
                           new wxStaticText(this, wxID_ANY, pemtra::Tr("Protokollanzeige für ISDN und CAPI"))};
  for (wxStaticText* text : texts) lines->Add(text, 0, wxALL, 8);
  row->Add(lines, 0, wxALL, 8);
  SetSizerAndFit(row);
  Centre(wxBOTH);
  // A click or a key on the dialog or any of its controls closes it.
  wxWindow* targets[] = {this, picture, texts[0], texts[1], texts[2]};
  // Mouse and key events do not travel up from a control to its parent, so each window needs its
  // own binding.
  for (wxWindow* w : targets) {
    w->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { Close(); });
    w->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent&) { Close(); });
  }
  Bind(wxEVT_TIMER, &AboutDialog::OnTimer, this, kTimerId);
}

bool AboutDialog::Show(bool show) {
  bool changed = wxDialog::Show(show);
  if (show && splash_) {
    Raise();
    // Paints at once instead of waiting for the event loop, which may still be busy at start-up.
    Update();
    timer_.Start(milliseconds_);
  }
  return changed;
}

// A splash deletes itself through Destroy, so it must be created with new. The modal box only ends
// its loop and stays with its caller.
void AboutDialog::Close() {
  if (splash_) {
    timer_.Stop();
    Destroy();
  } else if (IsModal()) {
    EndModal(wxID_OK);
  }
}

void AboutDialog::OnTimer(wxTimerEvent&) {
  timer_.Stop();
  Hide();
  Destroy();
}

}  // namespace tracer
