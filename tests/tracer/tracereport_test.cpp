// ctest-labels: tracer
// The problem report: its layout with CR LF line ends, the personal data in
// UTF-8, the same text as a file, inside a ZIP entry named like the file
// and inside a bzip2 stream (checked with unzip and bzip2), the save kind
// by filter and extension, and the failures: a target that cannot be
// opened leaves no file and removes nothing it did not open; a write that
// fails midway removes the new file.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wx/init.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/host_process.h"
#include "tests/tracer/trace_stream.h"
#include "tracer/capturestore.h"
#include "tracer/tracereport.h"

namespace tracer {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

bool Have(const char* program) { return Shell(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

ReportFacts SampleFacts() {
  ReportFacts facts;
  facts.manufacturer = "Morvane ISDN driver";
  facts.started = wxDateTime(7, wxDateTime::Mar, 2026, 9, 5);
  facts.personal = PersonalData{wxString::FromUTF8("Jürgen Müller"), wxString::FromUTF8("Hauptstraße 1"),
                                "12345 Berlin",  "030 1234",
                                "030 1235",      "jm@example.org",
                                "Faxserver",     "Line one\nline two"};
  facts.os = "Linux 6.1 x86_64";
  facts.bios = BiosFacts{"Vendor", "1.2", "01/02/2020"};
  facts.cpu = CpuFacts{"Some CPU", 1, 8, 2400};
  facts.adapters = {"Loopback", "Loopback"};
  facts.profile = wxString::FromUTF8("Vollständige Daten");
  facts.mode = DisplayMode::kStandard;
  return facts;
}

void Fill(CaptureStore& store, size_t records) {
  Bytes stream;
  for (uint32_t i = 0; i < records; ++i) testing::AppendText(stream, 1000 + i, "Manu: record " + std::to_string(i));
  store.Append(stream.data(), stream.size());
}

class TraceReportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
  wxInitializer toolkit_;
};

TEST_F(TraceReportTest, LayoutHasEveryBlockAndCrLfLineEnds) {
  const wxString preamble = ReportPreamble(SampleFacts());
  const std::string expected =
      "****** TRACER for Morvane ISDN driver * 07.03.26/09:05 ****\n\n"
      "ADDRESS:\nJürgen Müller\nHauptstraße 1\n12345 Berlin\nT: 030 1234\nF: 030 1235\nE: jm@example.org\n\n"
      "APPLICATION:\nFaxserver\n\n"
      "ERROR DESCRIPTION:\nLine one\nline two\n\n"
      "SYSTEM INFORMATION:\n"
      "    OS:           Linux 6.1 x86_64\n"
      "    BIOS Vendor:  Vendor\n    BIOS Version: 1.2\n    BIOS Date:    01/02/2020\n"
      "    CPUVersion:   Some CPU\n    Phys. CPUs:   1\n    Log. CPUs:    8\n    CPU Speed:    2400 MHz\n\n"
      "AVAILABLE ADAPTERS:\n    Loopback\n    Loopback\n\n"
      "PROFILE:      Vollständige Daten\n\n";
  EXPECT_EQ(std::string(preamble.utf8_str()), expected);

  ReportFacts bare;
  bare.started = wxDateTime(31, wxDateTime::Dec, 2025, 23, 59);
  EXPECT_EQ(std::string(ReportPreamble(bare).utf8_str()),
            "****** TRACER for  * 31.12.25/23:59 ****\n\nSYSTEM INFORMATION:\n    OS:           \n\n"
            "PROFILE:      NO PROFILE\n\n")
      << "no personal data, no adapters, no profile key";
}

TEST_F(TraceReportTest, TextZipAndBzip2HoldTheSameReport) {
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/tracer";
  fs::create_directories(dir);
  CaptureStore store;
  Fill(store, 500);
  const ReportFacts facts = SampleFacts();
  for (const char* name : {"report.trc", "report.zip", "report.bz2"}) {
    fs::remove(dir + "/" + name);
    ASSERT_TRUE(WriteTraceReport(dir + "/" + name, SaveKindFor(0, name), facts, store)) << name;
  }
  const std::string text = Slurp(dir + "/report.trc");
  // Every line ends in CR LF, and there is no bare LF or CR.
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(text[i - 1], '\r') << "at " << i;
      ++lines;
    } else if (text[i] == '\r') {
      ASSERT_LT(i + 1, text.size());
      EXPECT_EQ(text[i + 1], '\n');
    }
  }
  EXPECT_GT(lines, 500u);
  EXPECT_NE(text.find("J\xC3\xBCrgen M\xC3\xBCller\r\nHauptstra\xC3\x9F" "e 1\r\n"), std::string::npos)
      << "umlauts in UTF-8";
  EXPECT_EQ(text.rfind("\r\n"), text.size() - 2) << "the last record's line ends the file";
  EXPECT_NE(text.find("Manu: record 499\r\n"), std::string::npos);

  if (!Have("unzip") || !Have("bzip2") || !Have("bzcat")) GTEST_SKIP() << "unzip or bzip2 is not installed";
  EXPECT_EQ(ShellOutput("unzip -Z1 '" + dir + "/report.zip'"), "report\n");
  EXPECT_EQ(ShellOutput("unzip -p '" + dir + "/report.zip'"), text);
  EXPECT_EQ(Shell("bzip2 -t '" + dir + "/report.bz2'"), 0);
  EXPECT_EQ(ShellOutput("bzcat '" + dir + "/report.bz2'"), text);
}

TEST_F(TraceReportTest, TheKindFollowsTheFilterOrTheExtension) {
  struct Case {
    int filter;
    const char* path;
    SaveKind kind;
  };
  const Case cases[] = {
      {0, "/x/a.trc", SaveKind::kText},  {0, "/x/a.ZIP", SaveKind::kZip},    {0, "/x/a.BZ2", SaveKind::kBZip2},
      {4, "/x/noext", SaveKind::kText},  {4, "/x/a.bz2", SaveKind::kBZip2},  {1, "/x/a.zip", SaveKind::kText},
      {2, "/x/a.trc", SaveKind::kZip},   {3, "/x/a.txt", SaveKind::kBZip2},  {0, "/x.zip/a", SaveKind::kText},
  };
  for (const Case& c : cases) EXPECT_EQ(SaveKindFor(c.filter, c.path), c.kind) << c.filter << " " << c.path;
}

TEST_F(TraceReportTest, ATargetThatCannotBeOpenedGivesTheErrorAndRemovesNothing) {
  const std::string dir = morvane::testing_support::ScratchDir();
  CaptureStore store;
  Fill(store, 3);
  // A path below a regular file, and a directory at the chosen path (which
  // the save must not delete).
  std::ofstream(dir + "/plain") << "x";
  EXPECT_FALSE(WriteTraceReport(dir + "/plain/report.trc", SaveKind::kText, SampleFacts(), store));
  fs::create_directory(dir + "/taken.zip");
  EXPECT_FALSE(WriteTraceReport(dir + "/taken.zip", SaveKind::kZip, SampleFacts(), store));
  EXPECT_TRUE(fs::is_directory(dir + "/taken.zip"));
  EXPECT_EQ(Slurp(dir + "/plain"), "x");

  // A read-only directory; root writes into any, so then the save runs in a
  // child that has given up root.
  const std::string locked = dir + "/readonly";
  fs::create_directory(locked);
  chmod(dir.c_str(), 0755);
  chmod(locked.c_str(), 0555);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    if (access(locked.c_str(), W_OK) == 0) _exit(3);
    bool refused = true;
    for (SaveKind kind : {SaveKind::kText, SaveKind::kZip, SaveKind::kBZip2})
      refused = !WriteTraceReport(locked + "/report.trc", kind, SampleFacts(), store) && refused;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  chmod(locked.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) GTEST_SKIP() << "no user here that cannot write there";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a save into the read-only directory reported success";
  EXPECT_FALSE(fs::exists(locked + "/report.trc"));
}

// The file size limit cuts the write (SIGXFSZ ignored, so write fails with
// EFBIG), in a child process: each kind must fail and leave no file. With
// many records the cut comes while records are written; with a few, only
// while the container is finished and the file closed (bzip2 and the file
// buffer hold everything until then), which must not pass for a save.
TEST_F(TraceReportTest, AWriteFailureRemovesTheNewFile) {
  struct Case {
    const char* name;
    size_t records;
    rlim_t limit;
  };
  const Case cases[] = {{"midway", 20000, 4096}, {"while finishing", 3, 64}};
  const std::string dir = morvane::testing_support::ScratchDir();
  for (const Case& c : cases) {
    CaptureStore store;
    Fill(store, c.records);
    for (SaveKind kind : {SaveKind::kText, SaveKind::kZip, SaveKind::kBZip2}) {
      const std::string path = dir + "/cut" + std::to_string(int(kind));
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{c.limit, c.limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool saved = WriteTraceReport(path, kind, SampleFacts(), store);
        _exit(saved ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success: " << c.name << ", kind " << int(kind);
      EXPECT_FALSE(fs::exists(path)) << c.name << ", kind " << int(kind);
    }
  }
}

}  // namespace
}  // namespace tracer
