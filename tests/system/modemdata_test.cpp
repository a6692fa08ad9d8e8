// ctest-labels: comport device capi
// The modem's data paths in a real call between two modems on a loopback
// adapter: what a port writes reaches the line as DATA_B3_REQ frames
// (transparent or from asynchronous PPP), what the line delivers reaches the
// far port (transparent or framed for asynchronous PPP with its FCS-16), the
// guarded "+++" and ATO, the preset-3 header, and the purge and flushes that
// give every port block back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/system/modemdata_env.h"

namespace morvane {
namespace {

using namespace capitest;
using testing::ModemDataTest;

// RFC 1662's FCS-16, bit by bit (not from a table): complemented, low byte
// first.
std::string Fcs16(const std::string& bytes) {
  uint16_t crc = 0xFFFF;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  crc = static_cast<uint16_t>(~crc);
  return std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

// Asynchronous HDLC escaping of RFC 1662 for every byte below 0x20, 0x7D
// and 0x7E.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c == 0x7D || c == 0x7E) {
      out += '\x7D';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Frame(const std::string& payload) { return "\x7E" + Escaped(payload + Fcs16(payload)) + "\x7E"; }

std::string Random(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, 0);
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

const std::string kLcp("\xFF\x03\xC0\x21", 4);

// Port bytes of a PPP program to the line: each case is written on its own
// and gives exactly the frames listed.
TEST_F(ModemDataTest, PppSenderTurnsAsynchronousFramesIntoBlocks) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATS15=1S23=64"));
  struct Case {
    const char* what;
    std::string written;
    std::vector<std::string> frames;
  };
  const std::string big(80, 'x');
  // The cases run in order on one call: the flag that ends a case opens a
  // frame that the next case's first flag discards empty.
  const Case cases[] = {
      {"bytes before the first flag are dropped", "noise\x7E" "abcFF\x7E", {"abc"}},
      {"one LCP frame, its FCS left off", "\x7E" + kLcp + "xy\x7E", {kLcp}},
      {"two flags", std::string("\x7E\x7E"), {}},
      {"one byte is too short", std::string("\x7E\x7D\x5E\x7E"), {}},
      {"three bytes keep one", std::string("\x7E" "ab" "c\x7E"), {"a"}},
      {"escaped flag, escape and control bytes", std::string("\x7E\x7D\x5E\x7D\x5D\x7D\x20zz\x7E"),
       {std::string("\x7E\x7D\x00", 3)}},
      {"frames sharing one flag all get through", "\x7E" "abcFF\x7E" "defGG\x7E" "ghiHH\x7E",
       {"abc", "def", "ghi"}},
      {"a frame longer than S23 is dropped whole", "\x7E" + big + "\x7E" "okFF\x7E", {"ok"}},
      {"an escape before a flag aborts the frame", std::string("\x7E" "abc\x7D\x7E" "defGG\x7E"), {"def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    caller_->frames.clear();
    caller_->Write(c.written);
    Run(100);
    EXPECT_EQ(caller_->frames, c.frames);
    EXPECT_EQ(caller_->BlocksWithModem(), 0u);
  }
}

// A frame cut across port blocks of every size gives the same block.
TEST_F(ModemDataTest, PppFramesSpanningPortBlocksComeOutWhole) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATS15=1"));
  const std::string payload = Random(300, 7);
  const std::string written = Frame(payload);
  for (size_t piece : {1u, 2u, 3u, 128u}) {
    SCOPED_TRACE(piece);
    caller_->frames.clear();
    caller_->Write(written, piece);
    Run(100);
    EXPECT_EQ(caller_->frames, std::vector<std::string>{payload});
  }
}

// The line's blocks to a PPP program: flag, escaped bytes and FCS, flag;
// the far end sends transparently what it is given. Every byte below 0x20
// is escaped (0x01 too): a peer whose receive map still holds all control
// characters, as every PPP peer's does before LCP is done, drops them
// unescaped.
TEST_F(ModemDataTest, DelivererFramesReceivedBlocksWithTheirFcs) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  ASSERT_NO_FATAL_FAILURE(Command(*callee_, "ATS15=1"));
  const std::string payload("\x01\x7E", 2);
  caller_->Write(payload);
  RunUntil([&] { return calleeSaw_.size() >= 8; }, 1000);
  const std::string fcs = Fcs16(payload);
  EXPECT_EQ(calleeSaw_, std::string("\x7E\x7D\x21\x7D\x5E", 5) + Escaped(fcs) + "\x7E");
  EXPECT_EQ(calleeSaw_, Frame(payload));
}

// Many blocks at once: every frame whole and in order, port blocks of at
// most 512 bytes.
TEST_F(ModemDataTest, DelivererKeepsFramesWholeAcrossPortBlocks) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  ASSERT_NO_FATAL_FAILURE(Command(*callee_, "ATS15=1"));
  std::string expected;
  for (unsigned i = 0; i < 20; ++i) {
    const std::string payload = Random(100 + 37 * i, i);
    caller_->Write(payload, 2048);
    RunUntil([&] { return caller_->SentUnconfirmed() == 0; }, 200);
    expected += Frame(payload);
  }
  RunUntil([&] { return calleeSaw_.size() >= expected.size(); }, 5000);
  EXPECT_EQ(calleeSaw_, expected);
  EXPECT_LE(callee_->largestDelivered, 512u);
}

// PPP in both directions between two PPP ports: the frames that go in are
// the frames that come out.
TEST_F(ModemDataTest, PppFramesCrossTheLineBothWays) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATS15=1"));
  std::string toCallee, toCaller;
  for (unsigned i = 0; i < 8; ++i) {
    toCallee += Frame(Random(40 + i * 50, 100 + i));
    toCaller += Frame(Random(60 + i * 30, 200 + i));
  }
  caller_->Write(toCallee);
  callee_->Write(toCaller);
  RunUntil([&] { return calleeSaw_.size() >= toCallee.size() && callerSaw_.size() >= toCaller.size(); }, 10000);
  EXPECT_EQ(calleeSaw_, toCallee);
  EXPECT_EQ(callerSaw_, toCaller);
}

TEST_F(ModemDataTest, TransparentDataBothWaysArriveWhole) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  const std::string a = Random(40000, 1);
  const std::string b = Random(30000, 2);
  caller_->Write(a);
  callee_->Write(b);
  RunUntil([&] { return calleeSaw_.size() >= a.size() && callerSaw_.size() >= b.size(); }, 60000);
  EXPECT_TRUE(calleeSaw_ == a) << calleeSaw_.size() << " of " << a.size();
  EXPECT_TRUE(callerSaw_ == b) << callerSaw_.size() << " of " << b.size();
  EXPECT_LE(callee_->largestDelivered, 512u);
  EXPECT_LE(caller_->largestDelivered, 512u);
  EXPECT_EQ(caller_->handedOver, caller_->givenBack);
}

// Small writes are gathered while a block is unconfirmed; no frame exceeds
// S23, none is empty.
TEST_F(ModemDataTest, TransparentFramesHoldAtMostS23Bytes) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATS23=100"));
  caller_->InOneEntry([&] {
    for (int i = 0; i < 50; ++i) caller_->Write(std::string(7, static_cast<char>('a' + i % 26)));
  });
  RunUntil([&] { return calleeSaw_.size() >= 350; }, 2000);
  std::string joined;
  for (const std::string& f : caller_->frames) {
    EXPECT_GT(f.size(), 0u);
    EXPECT_LE(f.size(), 100u);
    joined += f;
  }
  EXPECT_EQ(joined.size(), 350u);
  EXPECT_EQ(calleeSaw_, joined);
  EXPECT_LT(caller_->frames.size(), 50u) << "small writes are gathered";
}

// Preset 3: every block to the line starts with 01 00, and the two header
// bytes of every received block are not passed on.
TEST_F(ModemDataTest, PresetThreeCarriesItsTwoByteHeader) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATB3"));
  caller_->Write("hello");
  RunUntil([&] { return calleeSaw_.size() >= 5; }, 1000);
  ASSERT_EQ(caller_->frames.size(), 1u);
  EXPECT_EQ(caller_->frames[0], std::string("\x01\x00hello", 7));
  EXPECT_EQ(calleeSaw_, "hello");
}

// A DATA_B3_IND shorter than the preset-3 header carries nothing for the
// port and is answered at once; a block of exactly the header too.
TEST_F(ModemDataTest, PresetThreeBlockShorterThanItsHeaderDeliversNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATB3"));
  static const uint8_t data[2] = {0x01, 0x00};
  for (uint16_t length : {0, 1, 2}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> ind(30, 0);
    ind[8] = 1;  // NCCI
    ind[16] = static_cast<uint8_t>(length);
    ind[18] = 0x44;  // handle
    const auto pointer = reinterpret_cast<uintptr_t>(data);
    for (int i = 0; i < 8; ++i) ind[22 + i] = static_cast<uint8_t>(static_cast<uint64_t>(pointer) >> (8 * i));
    callee_->sent.clear();
    callee_->Inject(ind, kDataB3Ind);
    Run(50);
    EXPECT_EQ(calleeSaw_, "");
    ASSERT_EQ(callee_->sent.size(), 1u);
    EXPECT_EQ(callee_->sent[0][4] | callee_->sent[0][5] << 8, kDataB3Resp);
    EXPECT_EQ(callee_->sent[0][12], 0x44) << "the DATA_B3_RESP names the block's handle";
  }
}

// The escape sequence and its guard time (S12 = 50: 1 s).
TEST_F(ModemDataTest, EscapeNeedsAPauseBeforeAndAfterThreePlusSigns) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint32_t>> steps;  // written, then pause in ms
    bool escapes;
  };
  const Case cases[] = {
      {"data, pause, +++, pause", {{"abc", 1100}, {"+++", 1100}}, true},
      {"+++ as the very first bytes", {{"+++", 2200}}, false},
      {"+++ within a second of data", {{"abc", 500}, {"+++", 1500}}, false},
      {"+++ followed by data at once", {{"abc", 1100}, {"+++x", 1500}}, false},
      {"two plus signs", {{"abc", 1100}, {"++", 1500}}, false},
      {"four plus signs", {{"abc", 1100}, {"++++", 1500}}, false},
      {"+++ typed one at a time", {{"abc", 1100}, {"+", 100}, {"+", 100}, {"+", 1100}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Connect("AT"));
    std::string written;
    for (const auto& [bytes, pause] : c.steps) {
      caller_->Write(bytes);
      written += bytes;
      Run(pause);
    }
    EXPECT_EQ(callerSaw_, c.escapes ? "\r\nOK\r\n" : "");
    EXPECT_EQ(caller_->CallState(), c.escapes ? ModemCallState::kOnlineCommand : ModemCallState::kOnline);
    EXPECT_EQ(calleeSaw_, written) << "the escape characters are data too";
    caller_->DropDTR();
    RunUntil([&] {
      return caller_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle;
    });
  }
}

TEST_F(ModemDataTest, OnlineCommandModeKeepsDeliveringAndAtoReturns) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  caller_->Write("x");
  Run(1100);
  caller_->Write("+++");
  Run(1100);
  ASSERT_EQ(callerSaw_, "\r\nOK\r\n");
  callerSaw_.clear();
  callee_->Write("while in command mode");
  RunUntil([&] { return Has(callerSaw_, "mode"); }, 1000);
  EXPECT_EQ(callerSaw_, "while in command mode");
  callerSaw_.clear();
  EXPECT_EQ(caller_->Type("ATO\r"), "\r\nCONNECT 9600\r\n");
  EXPECT_EQ(caller_->CallState(), ModemCallState::kOnline);
  caller_->Write("back");
  RunUntil([&] { return Has(calleeSaw_, "back"); }, 1000);
  EXPECT_EQ(calleeSaw_, "x+++back");
}

TEST_F(ModemDataTest, NoEscapeWithoutGuardTime) {
  ASSERT_NO_FATAL_FAILURE(Connect("ATS12=0"));
  caller_->Write("abc");
  Run(1100);
  caller_->Write("+++");
  Run(3000);
  EXPECT_EQ(callerSaw_, "");
  EXPECT_EQ(caller_->CallState(), ModemCallState::kOnline);
}

// Received data wait 500 ms after CONNECT, so the program reads its result
// first.
TEST_F(ModemDataTest, NoDataReachThePortWithin500msOfConnect) {
  caller_->Type("AT\r");
  callee_->Type("ATS0=1\r");
  RunWorkerUntilIdle();
  Collect();
  calleeSaw_.clear();
  caller_->Type("ATD1234\r");
  // The caller writes as soon as it is online, whichever side connects
  // first; the callee's data wait for 500 ms after its own CONNECT.
  bool written = false;
  uint32_t connectAt = 0, dataAt = 0;
  for (uint32_t t = 0; t < 20000 && dataAt == 0; t += 10) {
    if (!written && caller_->CallState() == ModemCallState::kOnline) {
      caller_->Write("early");
      written = true;
    }
    AdvanceClockAndRun(10);
    Collect();
    if (connectAt == 0 && Has(calleeSaw_, "CONNECT")) connectAt = t + 10;
    if (Has(calleeSaw_, "early")) dataAt = t + 10;
  }
  ASSERT_NE(connectAt, 0u);
  ASSERT_NE(dataAt, 0u);
  EXPECT_GE(dataAt - connectAt, 490u);
  EXPECT_EQ(calleeSaw_.substr(calleeSaw_.size() - 5), "early");
}

// SERIAL_PURGE_TXCLEAR's part: the modem gives back what it holds, unsent.
TEST_F(ModemDataTest, TransmitPurgeDropsUnsentBytesWithoutARequest) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  size_t framesBefore = 0;
  caller_->InOneEntry([&] {
    caller_->Write(Random(2048 * 7, 3), 2048);
    framesBefore = caller_->frames.size();
    EXPECT_EQ(framesBefore, 2u) << "at most the window of two blocks unconfirmed";
    EXPECT_GT(caller_->BlocksWithModem(), 0u);
    caller_->FlushTransmit();
    EXPECT_EQ(caller_->BlocksWithModem(), 0u);
  });
  RunUntil([&] { return calleeSaw_.size() >= framesBefore * 2048; }, 3000);
  Run(200);
  EXPECT_EQ(caller_->frames.size(), framesBefore) << "nothing purged went out";
  EXPECT_EQ(calleeSaw_.size(), framesBefore * 2048);
  // Writes go on after the purge.
  caller_->Write("after");
  RunUntil([&] { return Has(calleeSaw_, "after"); }, 1000);
  EXPECT_EQ(calleeSaw_.substr(calleeSaw_.size() - 5), "after");
}

// S15 = 2: nothing the port writes goes to the line (its blocks still come
// back), while received data reach the port framed for PPP.
TEST_F(ModemDataTest, FramingTwoReceivesOnly) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  ASSERT_NO_FATAL_FAILURE(Command(*caller_, "ATS15=2"));
  caller_->Write("never sent");
  Run(200);
  EXPECT_TRUE(caller_->frames.empty());
  EXPECT_EQ(calleeSaw_, "");
  EXPECT_EQ(caller_->BlocksWithModem(), 0u);
  callee_->Write("abc");
  RunUntil([&] { return callerSaw_.size() >= 7; }, 1000);
  EXPECT_EQ(callerSaw_, Frame("abc"));
}

// Hang-up while data are in flight both ways: every held block goes back,
// the peer hears NO CARRIER, and the escape guard left running by the last
// write sends nothing afterwards.
TEST_F(ModemDataTest, HangUpWithDataInFlightGivesEverythingBack) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  callee_->SetKeepBlocks(true);  // its program stops reading
  caller_->Write(Random(30000, 5));
  callee_->Write(Random(30000, 6));
  Run(200);
  caller_->DropDTR();
  RunUntil([&] { return Has(calleeSaw_, "NO CARRIER") && Has(callerSaw_, "NO CARRIER"); });
  callee_->GiveBackBlocks();
  Run(3000);
  Collect();
  EXPECT_EQ(caller_->CallState(), ModemCallState::kIdle);
  EXPECT_EQ(callee_->CallState(), ModemCallState::kIdle);
  EXPECT_EQ(caller_->BlocksWithModem(), 0u);
  EXPECT_EQ(callee_->BlocksWithModem(), 0u);
  EXPECT_EQ(caller_->SentUnconfirmed(), 0u);
  EXPECT_EQ(callee_->ReceivedPacketsHeld(), 0u);
  const size_t end = callerSaw_.rfind("NO CARRIER");
  EXPECT_EQ(callerSaw_.substr(end), "NO CARRIER\r\n") << "nothing after the hang-up";
}

// A port of 7-bit characters gets the data with the eighth bit cleared.
TEST_F(ModemDataTest, WordLengthMasksDeliveredData) {
  ASSERT_NO_FATAL_FAILURE(Connect("AT"));
  caller_->SetWordLength(7);
  callee_->Write("\xC1\xE2\x43");
  RunUntil([&] { return callerSaw_.size() >= 3; }, 1000);
  EXPECT_EQ(callerSaw_, "\x41\x62\x43");
}

}  // namespace
}  // namespace morvane
