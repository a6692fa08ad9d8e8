// ctest-labels: boards boards-dsp
// The JTAG player and the CPLD stream reader over the TAP model: the state
// walk of a shift, the user code, both capture orders, a program that
// passes at once, one that passes only with doubled waits and one that
// never does (with its dump); every refused stream leaves the pins alone.
// Also the firmware loader: the directory it reads, sizes, formats and the
// traces naming the file.
#include "morvane/boards/jtag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morvane/boards/firmware.h"
#include "platform/paths.h"
#include "platform/sim_jtagtap.h"
#include "tests/boards/cpld_stream_builder.h"
#include "tests/boards/trace_texts.h"
#include "tests/core/msg_fixture.h"
#include "tests/support/host_process.h"

namespace morvane::testing {
namespace {

using platform::SimJtagTap;

// The pins straight on the TAP model, every write recorded.
class TapPins : public JtagPins {
 public:
  explicit TapPins(SimJtagTap& tap) : tap_(tap) {}
  void Prepare() override { ++prepares; }
  void Pins(bool tck, bool tms, bool tdi) override {
    // The state is recorded before it is passed on, so `writes` keeps the exact order the TAP
    // sees. A clock with TDI high and TMS low shows up as 1 and then 5.
    writes.push_back(uint8_t(tck << 2 | tms << 1 | tdi));
    tap_.Pins(tck, tms, tdi);
  }
  bool Tdo() override { return tap_.Tdo(); }
  std::vector<uint8_t> writes;  // TCK 4, TMS 2, TDI 1
  // Program prepares the pins once per attempt, so the tests below read this as the number of
  // attempts made.
  int prepares = 0;

 private:
  SimJtagTap& tap_;
};

class JtagTest : public testing_support::DriverRuntimeTest {
 protected:
  // The members are built in declaration order and each takes the one before it, so the TAP must
  // stay first, the pins second and the player last.
  SimJtagTap tap_{0x38443644};
  TapPins pins_{tap_};
  JtagPlayer player_{pins_, JtagCapture::kBitPosition};
};

// From Test-Logic-Reset the six leading TMS values lead through Run-Test/Idle (twice), Select-DR,
// Select-IR and Capture-IR to Shift-IR. The last data bit already leaves Shift-IR, and the closing
// 1, 0 pass Update-IR, where the instruction takes effect, and return to idle.
TEST_F(JtagTest, InstructionShiftWalksTheTapAndEndsIdleWithPinsLow) {
  player_.Reset();
  EXPECT_EQ(pins_.prepares, 1);
  EXPECT_EQ(tap_.TapState(), SimJtagTap::kTestLogicReset);
  // The writes made by Reset are dropped, so that index 0 below is the first write of the shift.
  pins_.writes.clear();
  // The bits are not symmetric: lowest first they go out as 1,0,0,0,0,1,1,1, so a shift that
  // started from the top bit would fail the loop below.
  const uint8_t value = 0xE1;
  player_.Shift(true, 8, &value, nullptr);
  // TMS 0,0,1,1,0,0 then eight bits (last with TMS), then 1, 0, each as a
  // clock of two writes, and one write with all pins low.
  const std::vector<uint8_t> head = {0, 4, 0, 4, 2, 6, 2, 6, 0, 4, 0, 4};
  // 12 writes of head, 16 for the eight bits, 4 for the two closing clocks and the final one make
  // 33.
  ASSERT_EQ(pins_.writes.size(), head.size() + 16 + 4 + 1);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), pins_.writes.begin()));
  // Bit n sits at writes 12 + 2n (TCK low) and 13 + 2n (TCK high), with TMS and TDI the same in
  // both. Bit 7 is a 1 and carries TMS, so its pair is 3 and 7.
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t tdi = (value >> bit) & 1;
    const uint8_t tms = bit == 7 ? 2 : 0;
    EXPECT_EQ(pins_.writes[12 + 2 * bit], tms | tdi) << bit;
    EXPECT_EQ(pins_.writes[13 + 2 * bit], 4 | tms | tdi) << bit;
  }
  EXPECT_EQ(pins_.writes.back(), 0);
  EXPECT_EQ(tap_.TapState(), SimJtagTap::kRunTestIdle);
  EXPECT_EQ(tap_.Instruction(), 0xE1);
  // The shift was given no buffer for the bits coming back, so they are read from the player's own
  // capture.
  EXPECT_EQ(player_.Capture()[0], 0x01) << "an instruction register captures 01";
}

TEST_F(JtagTest, UserCodeReadsTheSameInBothCaptureOrders) {
  player_.Reset();
  EXPECT_EQ(player_.ReadUserCode(), 0x38443644u);
  EXPECT_EQ(tap_.Count().userCodeReads, 1u);
  EXPECT_EQ(tap_.Instruction(), SimJtagTap::kBypass);
  // A user code fills four whole bytes. After eight bits the first one has moved from bit 7 down
  // to bit 0, so the two orders differ only when a byte is left partly filled.
  JtagPlayer fromTop(pins_, JtagCapture::kFromTop);
  fromTop.Reset();
  EXPECT_EQ(fromTop.ReadUserCode(), 0x38443644u);
}

// With TDO stuck high each captured bit is a 1, which gives 0xFFFFFFFF; a line stuck low would
// give 0. NoTap has to recognise both and still let an ordinary code through.
TEST_F(JtagTest, NoTapOrFloatingTdoGivesTheCodesThatMustNotBeProgrammed) {
  tap_.SetStuckTdo(true);
  player_.Reset();
  const uint32_t floating = player_.ReadUserCode();
  EXPECT_EQ(floating, 0xFFFFFFFFu);
  EXPECT_TRUE(JtagPlayer::NoTap(floating));
  EXPECT_TRUE(JtagPlayer::NoTap(0));
  EXPECT_FALSE(JtagPlayer::NoTap(0x41393331));
}

// A partial last byte: bit positions keep the bits low, the top order
// shifts them in from bit 7.
TEST_F(JtagTest, PartialByteCaptureFollowsTheCaptureOrder) {
  // Five bits of 0x15 stay in bits 0 to 4 by position. Entering at bit 7 and moving down, the
  // first of them gets only as far as bit 3, which gives 0x15 << 3 = 0xA8.
  struct Case {
    JtagCapture order;
    uint8_t expected;
  } cases[] = {{JtagCapture::kBitPosition, 0x15}, {JtagCapture::kFromTop, 0x15 << 3}};
  for (const Case& c : cases) {
    JtagPlayer player(pins_, c.order);
    // A cell needs no programming time here, so it can be read back right after the write without
    // a wait in between.
    tap_.SetProgramClocks(0);
    player.Reset();
    uint8_t instruction = SimJtagTap::kWriteCells;
    player.Shift(true, 8, &instruction, nullptr);
    const uint8_t five = 0x15;
    player.Shift(false, 5, &five, nullptr);
    instruction = SimJtagTap::kReadCells;
    player.Shift(true, 8, &instruction, nullptr);
    // The starting value has bits set outside both expected results (7 and 5 for the one, 1 for
    // the other), so the capture must also clear the unused bits of the byte.
    uint8_t captured = 0xAA;
    const uint8_t zero = 0;
    player.Shift(false, 5, &zero, &captured);
    EXPECT_EQ(captured, c.expected);
  }
}

// The stream programs the same user code the fixture's TAP starts with. Tests that check the code
// afterwards therefore set another one first, or a program that did nothing would pass.
std::vector<uint8_t> Program(uint32_t clocks) { return SyntheticCpldProgram(0x38443644, clocks); }

TEST_F(JtagTest, ProgramPassesAtOnceWhenTheFirstWaitsSuffice) {
  tap_.SetUserCode(0x11111111);
  // The first attempt waits four times what the stream asks, 10 x 4 = 40 clocks, which just
  // reaches this limit.
  tap_.SetProgramClocks(40);
  const std::vector<uint8_t> bytes = Program(10);
  CpldStream stream(bytes.data(), bytes.size());
  ASSERT_TRUE(stream.Valid());
  EXPECT_TRUE(player_.Program(stream));
  EXPECT_EQ(tap_.UserCode(), 0x38443644u);
  EXPECT_EQ(tap_.Count().corruptWrites, 0u);
  EXPECT_EQ(pins_.prepares, 1);
}

// 10 clocks x 4 (+3 of the next shift) fall short of 60; x 8 does not.
TEST_F(JtagTest, ProgramRetriesWithDoubledWaitsAfterAFailedCompare) {
  tap_.SetUserCode(0);
  tap_.SetProgramClocks(60);
  const std::vector<uint8_t> bytes = Program(10);
  CpldStream stream(bytes.data(), bytes.size());
  EXPECT_TRUE(player_.Program(stream));
  EXPECT_EQ(pins_.prepares, 2) << "one failed attempt, one good";
  EXPECT_EQ(tap_.Count().corruptWrites, 1u) << "the first attempt stops at its first compare";
  EXPECT_EQ(tap_.UserCode(), 0x38443644u);
  // Second attempt: three cells and the user code, each 10 x 8 clocks.
  const auto texts = DrainTracedTexts();
  // The error is traced only when the player gives up; a failed attempt followed by a good one
  // stays silent.
  EXPECT_FALSE(HasText(texts, "Error programming CPLD"));
}

TEST_F(JtagTest, ProgramGivesUpAfterSevenAttemptsWithTheDump) {
  tap_.SetUserCode(0);
  // The seven attempts wait 10 x 4, 10 x 8 and so on up to 10 x 256 = 2560 clocks. With the 3
  // clocks of the next shift that makes 2563, one short of the 2564 needed here.
  tap_.SetProgramClocks(10u * 256 + 4);  // beyond even 2^8 times the wait (and 3 clocks of the next shift)
  const std::vector<uint8_t> bytes = Program(10);
  CpldStream stream(bytes.data(), bytes.size());
  DrainTracedTexts();
  EXPECT_FALSE(player_.Program(stream));
  EXPECT_EQ(pins_.prepares, 7);
  EXPECT_EQ(tap_.UserCode(), 0u);
  const auto texts = DrainTracedTexts();
  EXPECT_TRUE(HasText(texts, "Error programming CPLD"));
  // The first cell 0x12345678 read back inverted, little-endian bytes.
  EXPECT_TRUE(HasText(texts, "   src 78563412"));
  // The inverse of 0x12345678 is 0xEDCBA987, whose bytes from the lowest up are 87 A9 CB ED.
  EXPECT_TRUE(HasText(texts, "   dst 87A9CBED"));
  EXPECT_TRUE(HasText(texts, "   msk FFFFFFFF"));
}

// With a single attempt the first shift alone decides: 10 << 3 = 80 clocks cover the 60 needed,
// while 10 << 2 = 40 do not, and no second attempt follows to double them. The second run fails
// although the first left good cells, because it writes them again.
TEST_F(JtagTest, ProgramRulesSetTheFirstShiftAndTheAttempts) {
  tap_.SetProgramClocks(60);
  const std::vector<uint8_t> bytes = Program(10);
  CpldStream stream(bytes.data(), bytes.size());
  CpldProgramRules rules;
  rules.firstWaitShift = 3;
  rules.attempts = 1;
  EXPECT_TRUE(player_.Program(stream, rules));
  rules.firstWaitShift = 2;
  EXPECT_FALSE(player_.Program(stream, rules));
}

TEST_F(JtagTest, OtherKindsAreCountedAndDoNothing) {
  CpldStreamBuilder builder;
  builder.Other(9, 200).Instruction(SimJtagTap::kUserCode).Other(0).Data32(0xFFFFFFFF).Compare32(0x38443644);
  const std::vector<uint8_t> bytes = builder.Build();
  CpldStream stream(bytes.data(), bytes.size());
  ASSERT_TRUE(stream.Valid());
  EXPECT_EQ(stream.OtherKinds(), 2u);
  EXPECT_EQ(stream.Records().size(), 5u);
  // The compare holds only if the unknown record between the instruction and the data shift leaves
  // the selected user code register alone.
  EXPECT_TRUE(player_.Program(stream));
}

// Hostile streams: each refused by the reader, and the player moves no pin.
TEST_F(JtagTest, RefusedStreamsMoveNoPin) {
  auto good = [] { return CpldStreamBuilder().Instruction(1).Data32(2).Compare32(2); };
  auto truncate = [](std::vector<uint8_t> v, size_t n) { v.resize(v.size() - n); return v; };
  // The record count is the first two bytes of the stream, low byte first. `good` has three
  // records, so 4 runs off the end, 2 leaves bytes over, and 0x8003 has the sign bit of a 16-bit
  // count set.
  auto withCount = [](std::vector<uint8_t> v, uint16_t count) { v[0] = uint8_t(count); v[1] = uint8_t(count >> 8); return v; };
  // The compare cases depend on the shift before them: with none there is nothing to compare, and
  // after an 8-bit instruction a 32-bit compare asks for more bits than were captured. An
  // `expectedRecords` of 0 accepts whatever count the stream has.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    CpldStream::Fault fault;
    uint32_t expectedRecords = 0;
  } cases[] = {
      {"empty", {}, CpldStream::Fault::kShortHeader},
      {"three bytes", {1, 0, 0}, CpldStream::Fault::kShortHeader},
      {"no records", {0, 0, 0, 0}, CpldStream::Fault::kNoRecords},
      {"negative count", withCount(good().Build(), 0x8003), CpldStream::Fault::kNoRecords},
      {"count above the records", withCount(good().Build(), 4), CpldStream::Fault::kTruncated},
      {"count below the records", withCount(good().Build(), 2), CpldStream::Fault::kTrailingBytes},
      {"last byte missing", truncate(good().Build(), 1), CpldStream::Fault::kTruncated},
      {"run-test cut", truncate(CpldStreamBuilder().RunTest(5).Build(), 2), CpldStream::Fault::kTruncated},
      {"header cut", truncate(CpldStreamBuilder().Other(7, 1).Build(), 1), CpldStream::Fault::kTruncated},
      {"zero-bit shift", CpldStreamBuilder().Shift(3, 0, {}).Build(), CpldStream::Fault::kZeroBits},
      {"zero-bit compare", good().Compare(0, {}, {}).Build(), CpldStream::Fault::kZeroBits},
      {"compare first", CpldStreamBuilder().Compare32(1).Build(), CpldStream::Fault::kCompareUnshifted},
      {"compare too wide", CpldStreamBuilder().Instruction(1).Compare32(1).Build(), CpldStream::Fault::kCompareTooWide},
      {"endless wait", CpldStreamBuilder().RunTest(0xFFFFFFFF).Build(), CpldStream::Fault::kRunTooLong},
      {"wrong count", good().Build(), CpldStream::Fault::kWrongCount, 6617},
  };
  for (const Case& c : cases) {
    CpldStream stream(c.bytes.data(), c.bytes.size(), c.expectedRecords);
    EXPECT_FALSE(stream.Valid()) << c.name;
    EXPECT_EQ(stream.Error(), c.fault) << c.name << ": " << CpldStream::FaultText(stream.Error());
    pins_.writes.clear();
    EXPECT_FALSE(player_.Program(stream)) << c.name;
    EXPECT_TRUE(pins_.writes.empty()) << c.name;
  }
  // The counterpart of the "wrong count" case: the same records padded to 6617 are accepted, so it
  // was the count alone that had the short stream refused.
  const std::vector<uint8_t> exact = good().PadTo(6617).Build();
  EXPECT_TRUE(CpldStream(exact.data(), exact.size(), 6617).Valid());
}

// ---------------------------------------------------------------------------
// Firmware files

class FirmwareTest : public testing_support::DriverRuntimeTest {
 protected:
  // The option and the environment variable both outrank the state folder, so both are cleared; a
  // value set in the developer's shell would otherwise redirect the tests. The firmware folder is
  // created here because opening a file for writing does not create its directory.
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    root_ = testing_support::ScratchDir();
    platform::SetStateDirectory(root_);
    platform::SetFirmwareDirectory("");
    unsetenv("MORVANE_FIRMWARE");
    std::filesystem::create_directories(root_ + "/firmware");
    DrainTracedTexts();
  }
  // The directories are settings of the whole process, so they are put back before the next test
  // runs.
  void TearDown() override {
    platform::SetFirmwareDirectory("");
    platform::SetStateDirectory("");
    DriverRuntimeTest::TearDown();
  }
  void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  std::string root_;
};

// Three words of two bytes each: the file must have exactly 6 bytes.
const FirmwareWordsSpec kDsp16 = {"test-dsp.bin", "DSP program", 2, 3};

TEST_F(FirmwareTest, DirectoryIsTheOptionElseTheEnvironmentElseTheStateFolder) {
  EXPECT_EQ(platform::FirmwareDirectory(), root_ + "/firmware");
  setenv("MORVANE_FIRMWARE", "/opt/fw/", 1);
  EXPECT_EQ(platform::FirmwareDirectory(), "/opt/fw");
  // The environment variable is still set at this point, which shows that the option wins over it.
  // A trailing slash is dropped from either.
  platform::SetFirmwareDirectory(root_ + "/other/");
  EXPECT_EQ(platform::FirmwareDirectory(), root_ + "/other");
  EXPECT_EQ(FirmwarePath("x.bin"), root_ + "/other/x.bin");
  unsetenv("MORVANE_FIRMWARE");
}

// The bytes 01 80 become 0x8001 with the upper half zero, so a 16-bit word is not sign-extended.
TEST_F(FirmwareTest, WordsAreLittleEndianOfTheirWidth) {
  Write(root_ + "/firmware/test-dsp.bin", {0x34, 0x12, 0xFF, 0x00, 0x01, 0x80});
  std::vector<uint32_t> words;
  ASSERT_TRUE(LoadFirmwareWords("Board", kDsp16, &words));
  EXPECT_EQ(words, (std::vector<uint32_t>{0x1234, 0x00FF, 0x8001}));
  const FirmwareWordsSpec wide = {"test-dsp.bin", "DSP program", 4, 1};
  std::vector<uint8_t> four = {0x78, 0x56, 0x34, 0x12};
  // `words` still holds the three values loaded above; decoding replaces them rather than
  // appending.
  ASSERT_TRUE(DecodeFirmwareWords(four, wide, &words));
  EXPECT_EQ(words, (std::vector<uint32_t>{0x12345678}));
}

TEST_F(FirmwareTest, RefusedFilesTraceTheirPath) {
  const std::string path = root_ + "/firmware/test-dsp.bin";
  // A directory or a FIFO under the name counts as missing. The FIFO has no writer, so a plain
  // blocking open for reading would hang the test. The huge file is created empty and then
  // extended to one byte over the limit, and the trace names that limit instead of the expected 6
  // bytes.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string trace;
  } cases[] = {
      {"missing", [] {}, "Failed to enable Board: DSP program " + path + " missing"},
      {"short", [&] { Write(path, {1, 2, 3, 4, 5}); }, "Failed to enable Board: DSP program " + path + " has 5 bytes, not 6"},
      {"long", [&] { Write(path, std::vector<uint8_t>(8)); }, "Failed to enable Board: DSP program " + path + " has 8 bytes, not 6"},
      {"directory", [&] { std::filesystem::create_directories(path); }, "Failed to enable Board: DSP program " + path + " missing"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "Failed to enable Board: DSP program " + path + " missing"},
      {"huge", [&] { std::filesystem::resize_file((Write(path, {}), path), kMaxFirmwareBytes + 1); },
       "Failed to enable Board: DSP program " + path + " has 1048577 bytes, more than 1048576"},
  };
  for (const Case& c : cases) {
    // The case before may have left a file, a directory or a FIFO, and mkfifo fails on a path that
    // already exists.
    std::filesystem::remove_all(path);
    c.prepare();
    // The vector starts with an entry so that the check below proves a refused load empties it.
    std::vector<uint32_t> words{7};
    EXPECT_FALSE(LoadFirmwareWords("Board", kDsp16, &words)) << c.name;
    EXPECT_TRUE(words.empty()) << c.name;
    const auto texts = DrainTracedTexts();
    EXPECT_TRUE(HasText(texts, c.trace)) << c.name << ": " << (texts.empty() ? "" : texts.back());
  }
}

// Only a plain file name gives a path: "a/b.bin" would stay inside the firmware directory and is
// refused all the same.
TEST_F(FirmwareTest, UnsafeNamesAreNeverOpened) {
  for (const char* name : {"../registry.db", "a/b.bin", "..", ""}) {
    EXPECT_EQ(FirmwarePath(name), "") << name;
    std::vector<uint32_t> words;
    const FirmwareWordsSpec spec = {name, "DSP program", 2, 1};
    EXPECT_FALSE(LoadFirmwareWords("Board", spec, &words)) << name;
  }
}

TEST_F(FirmwareTest, CpldProgramIsLoadedOnlyWhenItsFormatHolds) {
  const std::string path = root_ + "/firmware/test-cpld.bin";
  // A record count of 0 accepts a stream of any length, as long as its format holds.
  const FirmwareCpldSpec spec = {"test-cpld.bin", 0};
  EXPECT_EQ(LoadCpldProgram("Board", spec), nullptr);
  EXPECT_TRUE(HasText(DrainTracedTexts(), "Failed to enable Board: CPLD program " + path + " missing"));
  std::vector<uint8_t> bytes = SyntheticCpldProgram(0x38443644, 1);
  // One byte short, the file is cut inside its last record. Only the start of the trace is
  // compared, so the test does not depend on the record number it reports.
  Write(path, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  EXPECT_EQ(LoadCpldProgram("Board", spec), nullptr);
  EXPECT_TRUE(HasTextStarting(DrainTracedTexts(), "Failed to enable Board: CPLD program " + path + " refused at record "));
  Write(path, bytes);
  const auto program = LoadCpldProgram("Board", spec);
  ASSERT_NE(program, nullptr);
  EXPECT_TRUE(program->Stream().Valid());
  // The file is the one just accepted; asking for 6617 records is enough to have it refused.
  const FirmwareCpldSpec counted = {"test-cpld.bin", 6617};
  EXPECT_EQ(LoadCpldProgram("Board", counted), nullptr);
}

}  // namespace
}  // namespace morvane::testing
