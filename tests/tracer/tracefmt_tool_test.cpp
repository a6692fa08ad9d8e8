// ctest-labels: tracer tracer-decode
// tools/tracefmt on dumps written here: one text per record in the mode
// asked for, a record cut off at the end of the dump reported and not
// shown, and usage errors refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/host_process.h"
#include "tests/tracer/mode_text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// MORVANE_BINARY_DIR must be defined by the build as a string literal, since it is joined to the
// path by placing the two literals side by side.
const std::string kTool = MORVANE_BINARY_DIR "/tools/tracefmt";

// Builds one record as the dump holds it: an 8-octet header, low octet first in each field, then
// the payload. The length counts the payload alone, so {'h', 'i', 0} at 2001 ms gives 06 00 03 00
// D1 07 00 00 and then three octets.
Bytes Record(uint16_t type, const Bytes& payload, uint32_t time) {
  const uint16_t l = uint16_t(payload.size());
  Bytes r = {uint8_t(type), uint8_t(type >> 8), uint8_t(l), uint8_t(l >> 8),
             uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24)};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// exitCode stays -1 when the tool could not be started through popen or did not end by exiting,
// for example on a signal.
struct ToolRun {
  int exitCode;
  std::string out;
  std::string err;
};

// The test's scratch directory, made fresh once per test.
class TracefmtToolTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = morvane::testing_support::ScratchDir(); }
  ToolRun Tracefmt(const std::string& args) const;
  std::string WriteDump(const Bytes& bytes) const;
  std::string scratch_;
};

// The shell runs the command line, so args may hold several words or a redirection, but nothing in
// it is quoted. popen passes back standard output only; standard error therefore goes to a file in
// the scratch directory.
ToolRun TracefmtToolTest::Tracefmt(const std::string& args) const {
  const std::string err = scratch_ + "/stderr";
  ToolRun run{-1, "", ""};
  FILE* p = popen((kTool + " " + args + " 2>" + err).c_str(), "r");
  if (!p) return run;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) run.out.append(block, n);
  // pclose waits for the tool to end, so the file with its error text is complete before it is
  // read below.
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// The stream is closed when the function returns, which puts the octets on disk before the tool
// opens the file. A second call in the same test overwrites the first dump.
std::string TracefmtToolTest::WriteDump(const Bytes& bytes) const {
  const std::string path = scratch_ + "/dump.bin";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// A SABME sent and a text, back to back.
Bytes TwoRecords() {
  // The first four payload octets are the id, low octet first, shown as 00000001; the frame itself
  // is 00 01 7F.
  Bytes dump = Record(9, {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x7F}, 1000);
  const Bytes text = Record(6, {'h', 'i', 0}, 2001);
  dump.insert(dump.end(), text.begin(), text.end());
  return dump;
}

TEST_F(TracefmtToolTest, EveryRecordInTheModeAskedFor) {
  const std::string dump = WriteDump(TwoRecords());
  // The dump's path is appended directly to args, hence the space at the end of each option. The
  // row without an option expects the same text as Standard.
  const struct {
    const char* args;
    std::string expected;
  } cases[] = {
      {"", "  0.00.01.000 TE SABME TEI=01 P=1\n  0.00.02.001 hi\n"},
      {"--mode standard ", "  0.00.01.000 TE SABME TEI=01 P=1\n  0.00.02.001 hi\n"},
      {"--mode hex ", "  0.00.01.000 D-TX(00000001) 00 01 7F \n  0.00.02.001 hi\n"},
      {"--mode bits ", "  0.00.01.000 D-TX(00000001) 00 01 7F \n  0.00.02.001 hi\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = Tracefmt(std::string(c.args) + dump);
    EXPECT_EQ(run.exitCode, 0) << c.args << run.err;
    if (std::string(c.args) == "--mode bits ") {
      // The record texts of mode Hex, each followed by the bit lines.
      const size_t text = run.out.find("\n  0.00.02.001 hi\n");
      // This must end the test on failure: with npos the substr below would throw.
      ASSERT_NE(text, std::string::npos) << run.out;
      EXPECT_TRUE(tracer::IsHexTextWithBitLines(run.out.substr(0, text), "  0.00.01.000 D-TX(00000001) 00 01 7F "))
          << run.out;
      EXPECT_EQ(run.out.substr(text), "\n  0.00.02.001 hi\n");
      continue;
    }
    EXPECT_EQ(run.out, c.expected) << c.args;
    EXPECT_EQ(run.err, "") << c.args;
  }
  // Here the dump comes in on standard input, which the shell connects, and must read the same as
  // a dump named by its path.
  const ToolRun piped = Tracefmt("- <" + dump);
  EXPECT_EQ(piped.out, cases[0].expected);
}

TEST_F(TracefmtToolTest, ARecordCutOffAtTheEndIsReportedNotShown) {
  Bytes dump = TwoRecords();
  const Bytes cut = Record(6, {'l', 'o', 's', 't', 0}, 3000);
  // The whole record is 8 + 5 = 13 octets; without its last two, 11 remain, the count the message
  // must give. Its header still claims 5 payload octets.
  dump.insert(dump.end(), cut.begin(), cut.end() - 2);
  const ToolRun run = Tracefmt(WriteDump(dump));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "  0.00.01.000 TE SABME TEI=01 P=1\n  0.00.02.001 hi\n");
  EXPECT_NE(run.err.find("11 octets of a record cut off at the end"), std::string::npos) << run.err;
}

TEST_F(TracefmtToolTest, UsageErrors) {
  // In turn: an option without its value, an unknown mode, an unknown option and two file names.
  for (const char* args : {"--mode", "--mode words x", "--frob x", "a b"}) {
    const ToolRun run = Tracefmt(args);
    EXPECT_EQ(run.exitCode, 2) << args;
    EXPECT_NE(run.err.find("usage: tracefmt"), std::string::npos) << args;
  }
  // A dump that does not exist gives 1, which keeps it apart from the 2 of a usage error.
  EXPECT_EQ(Tracefmt(scratch_ + "/missing.bin").exitCode, 1);
}

}  // namespace
