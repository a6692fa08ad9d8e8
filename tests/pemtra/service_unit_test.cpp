// ctest-labels: tarnel pemtra
// The service's outside texts: the unit quotes or refuses every awkward
// path and description (and passes `systemd-analyze verify` when that tool
// is installed), the stored parameter text splits back into the arguments
// it was joined from and never into more than 31, and the state reports
// reach $NOTIFY_SOCKET.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pemtra/service_unit.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;
using morvane::testing_support::ScratchDir;
using pemtra::ServiceUnitSettings;

// Gives the text after `key=` up to the end of its line, from the first line that starts with that
// key. The newline in the search keeps a key from matching in the middle of a line, and the `=`
// keeps Restart from matching RestartSec. A missing key gives the same empty string as an empty
// value.
std::string Line(const std::string& unit, const std::string& key) {
  size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return std::string();
  // Skips the newline and the `=` as well as the key.
  at += key.size() + 2;
  return unit.substr(at, unit.find('\n', at) - at);
}

// A percent sign is doubled in all three values, while a dollar sign stays single: `/s p/a$b%c`
// becomes `/s p/a$b%%c`. A double quote or backslash is escaped in the state directory but refused
// in the program path. A line break is refused in each of them, since it would start a directive
// of its own.
TEST(ServiceUnit, QuotesOrRefusesAwkwardValues) {
  struct Case {
    std::string path, description, stateDir;
    bool accepted;
    // Expected text as it stands in the unit, after quoting; refused rows leave these empty and
    // never compare them.
    std::string execStart, environment, descriptionLine;
  } cases[] = {
      {"/opt/morvane/tarnel", "CAPI", "/var/lib/morvane", true, "\"/opt/morvane/tarnel\" --svc",
       "\"MORVANE_ROOT=/var/lib/morvane\"", "CAPI"},
      {"/opt/a b/tarnel", "100% remote", "/s p/a$b%c", true, "\"/opt/a b/tarnel\" --svc",
       "\"MORVANE_ROOT=/s p/a$b%%c\"", "100%% remote"},
      {"/opt/%h$x/tarnel", "d", "/st\"ate\\", true, "\"/opt/%%h$x/tarnel\" --svc", "\"MORVANE_ROOT=/st\\\"ate\\\\\"",
       "d"},
      {"/opt/a\"b/tarnel", "d", "/s", false, "", "", ""},
      {"/opt/a'b/tarnel", "d", "/s", false, "", "", ""},
      {"/opt/a\\b/tarnel", "d", "/s", false, "", "", ""},
      {"/opt/a\nExecStartPre=/bin/sh/tarnel", "d", "/s", false, "", "", ""},
      {"/opt/tarnel", "line\nExecStartPre=/bin/true", "/s", false, "", "", ""},
      {"/opt/tarnel", "d", "/s\n[Service]", false, "", "", ""},
      {"/opt/tarnel", "tab\there", "/s", false, "", "", ""},
      {"relative/tarnel", "d", "/s", false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> unit = pemtra::ServiceUnitText({c.path, c.description, c.stateDir, "", ""});
    ASSERT_EQ(unit.has_value(), c.accepted) << c.path << " | " << c.description << " | " << c.stateDir;
    if (!unit) continue;
    EXPECT_EQ(Line(*unit, "ExecStart"), c.execStart);
    EXPECT_EQ(Line(*unit, "Environment"), c.environment);
    EXPECT_EQ(Line(*unit, "Description"), c.descriptionLine);
    EXPECT_EQ(Line(*unit, "Type"), "notify");
    EXPECT_EQ(Line(*unit, "Restart"), "on-failure");
    EXPECT_EQ(Line(*unit, "RestartSec"), "10");
  }
}

TEST(ServiceUnit, GroupMustBeAPlainName) {
  for (const char* group : {"morvane", "capi-users", "_svc.1"})
    EXPECT_EQ(Line(*pemtra::ServiceUnitText({"/t", "d", "/s", group, ""}), "SupplementaryGroups"), group);
  // Refused in turn: a blank, a line break, a leading hyphen, a dollar sign and a percent sign. A
  // hyphen inside the name is accepted above.
  for (const char* group : {"a b", "x\ny", "-opt", "a$b", "a%b"})
    EXPECT_FALSE(pemtra::ServiceUnitText({"/t", "d", "/s", group, ""}).has_value()) << group;
}

TEST(ServiceUnit, CarriesTheStoredParametersForAServiceThatCannotReadThem) {
  std::optional<std::string> unit =
      pemtra::ServiceUnitText({"/t", "d", "/s", "", pemtra::JoinParmString({"-p", "5000", "10.0.0.1", "100%"})});
  ASSERT_TRUE(unit);
  // The newlines at both ends pin the whole line. The blank that JoinParmString puts after the
  // last argument stays inside the quotes, and `100%` appears as `100%%`.
  EXPECT_NE(unit->find("\nEnvironment=\"MORVANE_PARMSTRING=-p 5000 10.0.0.1 100%% \"\n"), std::string::npos) << *unit;
  EXPECT_FALSE(pemtra::ServiceUnitText({"/t", "d", "/s", "", "-p 1\nExecStartPre=/bin/sh"}).has_value());
}

TEST(ServiceUnit, PassesTheServiceManagersCheck) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the unit cannot be verified";
  std::string scratch = ScratchDir();
  // A program whose path holds blanks, the specifier and the variable sign.
  fs::path dir = fs::path(scratch) / "pro gram 100%$HOME";
  fs::create_directories(dir);
  fs::path program = dir / "tarnel";
  // The unit has to name a program that exists and can be executed, or the check complains about
  // the command instead of the quoting.
  fs::copy_file("/bin/true", program);
  std::optional<std::string> unit =
      pemtra::ServiceUnitText({program.string(), "Remote CAPI 100%", scratch + "/st ate$", "root", "-i \"a b\" "});
  ASSERT_TRUE(unit);
  fs::path file = fs::path(scratch) / pemtra::kServiceUnitFile;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool reads it.
  std::ofstream(file) << *unit;
  std::string log = scratch + "/verify.log";
  std::string cmd = "cd '" + scratch + "' && systemd-analyze verify ./" + pemtra::kServiceUnitFile + " >'" + log +
                    "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << *unit << output;
  // Warnings of its own about the unit would show its name.
  EXPECT_EQ(output.find("brenthalix.service:"), std::string::npos) << output;
}

// Covers an empty list, an empty argument, blanks and tabs inside arguments, and quotes and
// backslashes, including one at the very end of an argument. The limit of 31 is above the longest
// list, so nothing is cut here.
TEST(ParmString, SplitGivesBackTheJoinedArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-i"},
      {"-p", "5000", "10.0.0.1", "192.168.1.2"},
      {"a b", "", "q\"uote", "back\\slash", "trail\\", "\\\"", "tab\tin"},
  };
  for (const auto& args : cases) {
    std::string text = pemtra::JoinParmString(args);
    EXPECT_EQ(pemtra::SplitCommandLine(text, 31), args) << text;
  }
  // The stored form of a switch: the switch and one blank.
  EXPECT_EQ(pemtra::JoinParmString({"-i"}), "-i ");
}

TEST(ParmString, NeverMoreThanThePartsAsked) {
  std::string text;
  // Forty words, p0 to p39: the first 31 come back, so the last one is p30 and the rest are
  // dropped, not merged into it.
  for (int i = 0; i < 40; ++i) text += "p" + std::to_string(i) + " ";
  std::vector<std::string> parts = pemtra::SplitCommandLine(text, pemtra::kMaxServiceParameters);
  ASSERT_EQ(parts.size(), 31u);
  EXPECT_EQ(parts.back(), "p30");
  EXPECT_TRUE(pemtra::SplitCommandLine("   \t  ", 31).empty());
  // A quote left open runs to the end of the text.
  EXPECT_EQ(pemtra::SplitCommandLine("\"unclosed quote", 31), std::vector<std::string>{"unclosed quote"});
}

TEST(NotifyServiceManager, ReportsReachTheSocket) {
  // Socket paths are short: below the system's temporary directory.
  std::string path = morvane::testing_support::PublicScratchDir() + "/notify";
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero, which the zeroed address supplies because
  // the copy below leaves it out.
  ASSERT_LT(path.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(pemtra::NotifyServiceManager("READY=1"));
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // Both reports are sent before either is read: the bound socket queues them, and each datagram
  // keeps its own boundary, so every recv gives exactly one report.
  EXPECT_TRUE(pemtra::NotifyServiceManager("READY=1"));
  EXPECT_TRUE(pemtra::NotifyServiceManager("STOPPING=1"));
  unsetenv("NOTIFY_SOCKET");
  char buf[64];
  ssize_t n = recv(s, buf, sizeof buf, 0);
  // A failed recv returns -1, which would turn into a huge length; clamped to 0 it compares as an
  // empty string.
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "READY=1");
  n = recv(s, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "STOPPING=1");
  close(s);
}

}  // namespace
