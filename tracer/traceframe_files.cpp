// The main window's file commands: saving the problem report and loading a
// raw dump.
#include <wx/busyinfo.h>
#include <wx/config.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "pemtra/locale.h"
#include "pemtra/sysinfo.h"
#include "tracer/capturestore.h"
#include "tracer/dumploader.h"
#include "tracer/infodialog.h"
#include "tracer/messagebox.h"
#include "tracer/tracedevice.h"
#include "tracer/traceframe.h"
#include "tracer/tracelistview.h"
#include "tracer/tracereport.h"

namespace tracer {

namespace {

constexpr char kLastDir[] = "/Config/LastDir";

wxConfigBase* Config() { return wxConfigBase::Get(false); }

// The driver's 8-bit text in the locale's character set; Latin-1 when the
// locale cannot read it.
wxString DriverText(const std::string& text) {
  wxString converted(text.c_str(), wxConvLibc);
  if (converted.empty() && !text.empty()) converted = wxString(text.data(), wxConvISO8859_1, text.size());
  return converted;
}

// Everything of the report that does not come from the user.
void GatherSystemFacts(ReportFacts& facts) {
  facts.os = pemtra::GetOsDescription();
  BiosFacts bios;
  if (pemtra::GetBiosInfo(bios.vendor, bios.version, bios.date)) facts.bios = bios;
  ProductFacts product;
  wxString serial;  // not written
  if (pemtra::GetSystemProductInfo(product.manufacturer, product.product, product.version, serial))
    facts.product = product;
  CpuFacts cpu;
  wxString vendor;
  if (pemtra::GetCpuSummary(cpu.logical, cpu.packages, vendor, cpu.model, cpu.speedMhz)) facts.cpu = cpu;
  wxString banner;
  std::vector<wxString> adapters;
  if (pemtra::GetAdapterList(banner, adapters)) facts.adapters = adapters;
  if (wxConfigBase* config = Config(); config && config->HasEntry("Config/Profile"))
    facts.profile = config->Read("Config/Profile");
}

}  // namespace

bool TraceFrame::ChooseSaveTarget(const wxString& directory, wxString* path, int* filterIndex) {
  wxFileDialog dialog(nullptr, pemtra::Tr("Speichern als..."), directory, wxEmptyString,
                      pemtra::Tr("Automatisch|*.trc;*.zip;*.bz2|ASCII (*.trc)|*.trc|ZIP (*.zip)|*.zip|BZ2 "
                                 "(*.bz2)|*.bz2|Alle Dateien (*.*)|*.*||"),
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
  if (dialog.ShowModal() != wxID_OK) return false;
  *path = dialog.GetPath();
  *filterIndex = dialog.GetFilterIndex();
  return true;
}

wxString TraceFrame::ChooseDump() {
  return wxFileSelector(pemtra::Tr("Dump laden"), wxEmptyString, wxEmptyString, "bin",
                        pemtra::Tr("Dump Dateien (*.bin)|*.bin|Alle Dateien (*.*)|*.*"), wxFD_OPEN, this);
}

void TraceFrame::OnSaveAs(wxCommandEvent&) {
  ReportFacts facts;
  // The header tells when the command began, not when the file was written.
  facts.started = wxDateTime::Now();
  facts.mode = mode_;
  InfoDialog personal(nullptr);
  wxString path;
  int filterIndex = 0;
  wxConfigBase* config = Config();
  if (!ChooseSaveTarget(config ? config->Read(kLastDir, wxString()) : wxString(), &path, &filterIndex)) return;
  facts.manufacturer = DriverText(device_.GetControllerName(0));
  GatherSystemFacts(facts);

  bool busy = false;
  const bool ok = WriteTraceReport(path, SaveKindFor(filterIndex, path), facts, store_, [&](ReportFacts& ready) {
    if (config) config->Write(kLastDir, wxFileName(path).GetPath());
    if (personal.ShowModal() == wxID_OK) ready.personal = personal.Values();
    wxBeginBusyCursor();
    busy = true;
  });
  if (busy) wxEndBusyCursor();
  if (!ok)
    TracerMessageBox(pemtra::Tr("Fehler beim Schreiben der Datei"), kMessageCaption, wxOK | wxICON_ERROR, nullptr);
}

void TraceFrame::OnLoadDump(wxCommandEvent&) {
  const wxString path = ChooseDump();
  if (path.empty()) return;
  {
    wxBusyCursor busy;
    // The store is emptied also when the file cannot be read: a dump
    // replaces what was shown.
    LoadDump(std::string(path.fn_str()), store_);
  }
  list_->RefreshList(false);
}

}  // namespace tracer
