#include "tracer/tracereport.h"

#include <memory>
#include <string>

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "tracer/archive.h"
#include "tracer/capturestore.h"
#include "tracer/traceformat.h"

namespace tracer {

namespace {

constexpr int kZipLevel = 9;
constexpr int kBZipLevel = 3;

// The text in the locale's encoding; characters it cannot represent become
// "?" one by one, so the bytes written are exactly those produced.
std::string Encode(const wxString& text) {
  const wxCharBuffer whole = text.mb_str(wxConvLibc);
  if (whole.data() && (whole.length() > 0 || text.empty())) return std::string(whole.data(), whole.length());
  std::string out;
  for (const wxUniChar c : text) {
    const wxCharBuffer one = wxString(c).mb_str(wxConvLibc);
    if (one.data() && one.length() > 0)
      out.append(one.data(), one.length());
    else
      out += '?';
  }
  return out;
}

void AppendLine(wxString& out, const char* format, const wxString& value) { out += wxString::Format(format, value); }

// The records' text goes out in pieces of about this many characters, so
// that the file and the containers see few, large writes.
constexpr size_t kRecordPiece = 65536;

void WriteRecords(wxOutputStream& stream, const CaptureStore& store, DisplayMode mode) {
  std::string text;
  // After a failed write the rest cannot succeed either: stop, rather than
  // try (and have the file stream complain) once per piece.
  for (uint32_t n = 0; n < store.GetCount() && stream.IsOk(); ++n) {
    const uint8_t* record = store.GetRecord(n);
    const size_t size = kRecordHeaderSize + size_t(record[2] | record[3] << 8);
    AppendTraceRecord(text, record, size, mode);
    text += '\n';
    if (text.size() >= kRecordPiece || n + 1 == store.GetCount()) {
      // The formatter's text is 8-bit: taken as Latin-1, as the driver wrote it.
      TraceFileWriter(stream, wxString(text.data(), wxConvISO8859_1, text.size()));
      text.clear();
    }
  }
}

}  // namespace

SaveKind SaveKindFor(int filterIndex, const wxString& path) {
  if (filterIndex >= 1 && filterIndex <= 3) return SaveKind(filterIndex);
  const wxString extension = wxFileName(path).GetExt().Lower();
  if (extension == "zip") return SaveKind::kZip;
  if (extension == "bz2") return SaveKind::kBZip2;
  return SaveKind::kText;
}

void TraceFileWriter(wxOutputStream& stream, const wxString& text) {
  wxString copy = text;
  copy.Replace("\n", "\r\n");
  const std::string bytes = Encode(copy);
  if (!bytes.empty()) stream.Write(bytes.data(), bytes.size());
}

wxString ReportPreamble(const ReportFacts& facts) {
  wxString out = wxString::Format(_("****** TRACER for %s * %s ****\n\n"), facts.manufacturer,
                                  facts.started.Format("%d.%m.%y/%H:%M"));
  if (facts.personal) {
    const PersonalData& p = *facts.personal;
    out += "ADDRESS:\n" + p.name + "\n" + p.street + "\n" + p.city + "\n" + "T: " + p.phone + "\n" + "F: " + p.fax +
           "\n" + "E: " + p.email + "\n\n";
    out += "APPLICATION:\n" + p.application + "\n\n";
    out += "ERROR DESCRIPTION:\n" + p.errorDescription + "\n\n";
  }
  out += "SYSTEM INFORMATION:\n";
  AppendLine(out, "    OS:           %s\n", facts.os);
  if (facts.bios) {
    AppendLine(out, "    BIOS Vendor:  %s\n", facts.bios->vendor);
    AppendLine(out, "    BIOS Version: %s\n", facts.bios->version);
    AppendLine(out, "    BIOS Date:    %s\n", facts.bios->date);
  }
  if (facts.product) {
    AppendLine(out, "    SysManu:      %s\n", facts.product->manufacturer);
    AppendLine(out, "    SysProduct:   %s\n", facts.product->product);
    AppendLine(out, "    SysVersion:   %s\n", facts.product->version);
  }
  if (facts.cpu) {
    AppendLine(out, "    CPUVersion:   %s\n", facts.cpu->model);
    out += wxString::Format("    Phys. CPUs:   %d\n", facts.cpu->packages);
    out += wxString::Format("    Log. CPUs:    %d\n", facts.cpu->logical);
    out += wxString::Format("    CPU Speed:    %d MHz\n", facts.cpu->speedMhz);
  }
  out += "\n";
  if (!facts.adapters.empty()) {
    out += "AVAILABLE ADAPTERS:\n";
    for (const wxString& name : facts.adapters) out += "    " + name + "\n";
    out += "\n";
  }
  AppendLine(out, "PROFILE:      %s\n\n", facts.profile ? *facts.profile : wxString("NO PROFILE"));
  return out;
}

bool WriteTraceReport(const wxString& path, SaveKind kind, const ReportFacts& given, const CaptureStore& store,
                      const ReportReady& ready) {
  ReportFacts facts = given;
  bool ok;
  {
    // The descriptor-based stream: it reports a failed close once and never
    // closes twice.
    std::unique_ptr<wxFileOutputStream> opened;
    {
      wxLogNull quiet;  // the caller shows the one message
      opened = std::make_unique<wxFileOutputStream>(path);
    }
    if (!opened->IsOk()) return false;  // nothing opened: nothing to remove
    wxFileOutputStream& file = *opened;
    std::unique_ptr<wxOutputStream> container;
    if (kind == SaveKind::kZip) {
      auto zip = std::make_unique<wxZipOutputStream>(file, kZipLevel, wxConvLocal);
      zip->PutNextEntry(wxFileName(path).GetName(), wxDateTime::Now());
      container = std::move(zip);
    } else if (kind == SaveKind::kBZip2) {
      container = std::make_unique<BZipOutputStream>(file, kBZipLevel);
    }
    wxOutputStream& out = container ? *container : static_cast<wxOutputStream&>(file);
    ok = out.IsOk();
    if (ok) {
      if (ready) ready(facts);
      TraceFileWriter(out, ReportPreamble(facts));
      WriteRecords(out, store, facts.mode);
      ok = out.IsOk();
    }
    // Finishing the container is checked too: a cut archive is no save.
    if (container) ok = container->Close() && ok;
    ok = file.IsOk() && ok;
    ok = file.Close() && ok;
  }
  if (!ok) wxRemoveFile(path);
  return ok;
}

}  // namespace tracer
