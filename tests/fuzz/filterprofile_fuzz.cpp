// ctest-labels: tracer-gui tracer
// FilterProfile::Load on hostile stored values: the input is the value of
// "Profiles/Fuzz" in an in-memory configuration. Loading never reads past
// the value, the count never exceeds the 120 slots, a value of any length
// but 484 loads empty, and saving what was loaded stores 484 digits that
// load back to the same profile.
#include <cstdint>
#include <string>

#include <wx/fileconf.h>

#include "tracer/filterprofile.h"

#define FILTERPROFILE_CHECK(cond) \
  do {                            \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No file behind it: nothing is read or written outside the process.
  wxFileConfig config(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, 0);
  wxString value = wxString::From8BitData(reinterpret_cast<const char*>(data), size);
  config.Write("Profiles/Fuzz", value);
  // A value the configuration keeps differently (line breaks) is the
  // configuration's business; load what it holds.
  wxString held = config.Read("Profiles/Fuzz", wxString());

  tracer::FilterProfile profile("Fuzz", &config);
  const tracer::ProfileCodes& codes = profile.Codes();
  FILTERPROFILE_CHECK(codes.count <= tracer::kProfileCodes);
  if (held.length() != tracer::kProfileValueLength) FILTERPROFILE_CHECK(codes.count == 0);

  profile.Rename("Copy");
  profile.Save();
  wxString stored = config.Read("Profiles/Copy", wxString());
  FILTERPROFILE_CHECK(stored.length() == tracer::kProfileValueLength);
  FILTERPROFILE_CHECK(!config.HasEntry("Profiles/Fuzz"));
  tracer::FilterProfile back("Copy", &config);
  FILTERPROFILE_CHECK(back.Codes().count == codes.count);
  FILTERPROFILE_CHECK(back.Codes().codes == codes.codes);
  return 0;
}
