// ctest-labels: selvit
// Selvit's crash report: a ZIP named Selvit.zip in the given directory whose
// one entry tells what the program was doing; nothing is left behind when
// it cannot be written.
#include "selvit/crash_report.h"

#include <gtest/gtest.h>

#include <wx/init.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/host_process.h"

namespace selvit {
namespace {

// The toolkit, as the program has it when the report is written.
class SelvitCrashReport : public ::testing::Test {
 protected:
  wxInitializer toolkit_;
};

TEST_F(SelvitCrashReport, ZipHoldsTheStateOfTheProgram) {
  ASSERT_TRUE(toolkit_.IsOk());
  const std::string dir = morvane::testing_support::ScratchDir();
  const wxString path = WriteCrashReport(dir, "write /tmp/a.cfg");
  ASSERT_EQ(path, wxString(dir + "/Selvit.zip"));
  wxFFileInputStream file(path);
  ASSERT_TRUE(file.IsOk());
  wxZipInputStream zip(file);
  std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetName(), "crash.txt");
  std::string text;
  char buffer[512];
  while (!zip.Eof()) {
    zip.Read(buffer, sizeof buffer);
    if (zip.LastRead() == 0) break;
    text.append(buffer, zip.LastRead());
  }
  EXPECT_EQ(text.rfind("Selvit\n", 0), 0u) << text;
  EXPECT_NE(text.find("State: write /tmp/a.cfg\n"), std::string::npos) << text;
  EXPECT_EQ(std::unique_ptr<wxZipEntry>(zip.GetNextEntry()), nullptr);
}

TEST_F(SelvitCrashReport, UnwritableDirectoryGivesNoReport) {
  const std::string dir = morvane::testing_support::ScratchDir() + "/missing";
  EXPECT_TRUE(WriteCrashReport(dir, "start").empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace selvit
