// The problem report: a header with the driver's banner and the date, the
// user's personal data, the system information, the configured adapters,
// the filter profile and every stored record as text, written as plain
// text, as a ZIP archive with one entry or as a bzip2 stream. Every line
// ends in CR LF; the text is in the locale's encoding with true byte counts.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include <wx/datetime.h>
#include <wx/stream.h>
#include <wx/string.h>

#include "tracer/displaymode.h"

namespace tracer {

class CaptureStore;

enum class SaveKind { kText = 1, kZip = 2, kBZip2 = 3 };

// The file dialog's filter index (0 automatic, 1 ASCII, 2 ZIP, 3 BZ2, 4 all
// files): 1-3 name the kind, the others go by the path's extension.
SaveKind SaveKindFor(int filterIndex, const wxString& path);

struct PersonalData {
  wxString name, street, city, phone, fax, email, application, errorDescription;
};

struct BiosFacts {
  wxString vendor, version, date;
};
struct ProductFacts {
  wxString manufacturer, product, version;
};
struct CpuFacts {
  wxString model;
  int packages = 0;
  int logical = 0;
  int speedMhz = 0;
};

// Everything of the report before the records; each optional part is left
// out when absent.
struct ReportFacts {
  wxString manufacturer;  // of controller 0; empty without a driver
  wxDateTime started;     // when the save command began
  std::optional<PersonalData> personal;
  wxString os;
  std::optional<BiosFacts> bios;
  std::optional<ProductFacts> product;
  std::optional<CpuFacts> cpu;
  std::vector<wxString> adapters;
  std::optional<wxString> profile;  // "NO PROFILE" when absent
  DisplayMode mode = DisplayMode::kStandard;
};

// Writes one piece of report text: every "\n" as "\r\n", converted to the
// locale's encoding (a character it cannot represent as "?"), all bytes
// the conversion produced. The stream's state is not checked.
void TraceFileWriter(wxOutputStream& stream, const wxString& text);

// The report's text before the records.
wxString ReportPreamble(const ReportFacts& facts);

// Writes the report to `path`. False when the file could not be opened, a
// write failed or the container could not be finished; a file this save
// opened (created or truncated) is then removed, any other left alone.
// `ready`, when given, runs once the output is set up and before anything
// is written: the save command asks for the personal data there, so that
// nobody is asked for them when the file cannot be written.
using ReportReady = std::function<void(ReportFacts&)>;
bool WriteTraceReport(const wxString& path, SaveKind kind, const ReportFacts& facts, const CaptureStore& store,
                      const ReportReady& ready = {});

}  // namespace tracer
