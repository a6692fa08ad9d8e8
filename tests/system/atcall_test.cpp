// ctest-labels: atmodem device
// What the modem's calls take from its settings: the result of every
// clearing cause, the acceptance of an offered call by its MSN, and the
// CONNECT_REQ parameters as libcapi20's codec reads them.
#include "morvane/system/atcall.h"

#include <capiutils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/core/capifmt.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

// Members are destroyed in reverse order, so settings_ and its strings are gone before runtime_
// frees the driver heap; keep runtime_ declared first.
class AtCallTest : public ::testing::Test {
 protected:
  AtCallTest() { SetFactorySettings(&settings_); }
  ScopedDriverRuntime runtime_;
  ModemSettings settings_;
};

// The length comes from strlen, so a byte string holding a zero would be cut there.
XString Text(const char* s) { return XString::FromBytes(s, std::strlen(s)); }

// Content of a CAPI struct without its length prefix: 02 88 90 gives {88, 90}. A first byte of FF
// means the length is in the next two bytes, low byte first, so FF 00 01 is followed by 256 bytes.
// Null and a zero length both give an empty vector.
std::vector<uint8_t> StructBytes(const unsigned char* s) {
  if (s == nullptr) return {};
  if (s[0] != 0xFF) return std::vector<uint8_t>(s + 1, s + 1 + s[0]);
  return std::vector<uint8_t>(s + 3, s + 3 + (s[1] | s[2] << 8));
}

TEST_F(AtCallTest, ResultOfEveryClearing) {
  struct Case {
    uint16_t value;
    ModemResult result;
  };
  // 0x3411 and 0x3491 differ only in bit 0x80 and give the same result, as do 0x3410 and 0x3490.
  // The high byte counts too: 0x3511 is not busy. 0x34E5 lies between two no-dialtone values yet
  // is no carrier, so a plain range test would get it wrong.
  const Case cases[] = {
      {0x3411, ModemResult::kBusy},       {0x3491, ModemResult::kBusy},       {0x3495, ModemResult::kBusy},
      {0x349A, ModemResult::kBusy},       {0x34A2, ModemResult::kBusy},       {0x3492, ModemResult::kNoAnswer},
      {0x3493, ModemResult::kNoAnswer},   {0x34D8, ModemResult::kNoAnswer},   {0x3301, ModemResult::kNoDialtone},
      {0x33FF, ModemResult::kNoDialtone}, {0x3486, ModemResult::kNoDialtone}, {0x34A6, ModemResult::kNoDialtone},
      {0x34AA, ModemResult::kNoDialtone}, {0x34AC, ModemResult::kNoDialtone}, {0x34B5, ModemResult::kNoDialtone},
      {0x34BA, ModemResult::kNoDialtone}, {0x34D5, ModemResult::kNoDialtone}, {0x34DF, ModemResult::kNoDialtone},
      {0x34E4, ModemResult::kNoDialtone}, {0x34E6, ModemResult::kNoDialtone}, {0x34EF, ModemResult::kNoDialtone},
      {0x34E5, ModemResult::kNoCarrier},  {0x3490, ModemResult::kNoCarrier},  {0x3410, ModemResult::kNoCarrier},
      {0x0000, ModemResult::kNoCarrier},  {0x2001, ModemResult::kNoCarrier},  {0x3511, ModemResult::kNoCarrier},
  };
  for (const Case& c : cases) EXPECT_EQ(ModemDisconnectResult(c.value), c.result) << std::hex << c.value;
}

TEST_F(AtCallTest, OfferedCallIsTakenByItsMsn) {
  // Bit 0 of the mask belongs to strings[4], bit 1 to strings[5] and so on; strings[7] is left
  // unset and serves as the empty MSN of bit 3.
  settings_.strings[4] = Text("111");
  settings_.strings[5] = Text("222");
  settings_.strings[6] = Text("111");  // a later equal string does not decide
  struct Case {
    const char* what;
    uint16_t mask;
    std::vector<uint8_t> called;
    bool taken;
  };
  // The leading 0x81 is the number's type byte and is not compared. The first equal MSN alone
  // decides: 111 equals strings[4], so mask 0b100 refuses it although strings[6] is equal too.
  const Case cases[] = {
      {"every call", kMsnAcceptAll, {0x81, '9'}, true},
      {"first MSN, its bit set", 0b001, {0x81, '1', '1', '1'}, true},
      {"first MSN, only the later equal string's bit", 0b100, {0x81, '1', '1', '1'}, false},
      {"second MSN, bit clear", 0b001, {0x81, '2', '2', '2'}, false},
      {"second MSN, bit set", 0b010, {0x81, '2', '2', '2'}, true},
      {"no equal MSN", 0b111, {0x81, '3'}, false},
      {"a prefix is not equal", 0b111, {0x81, '1', '1'}, false},
      {"no digits match the first empty MSN", 1 << 3, {0x81}, true},
      {"no digits, the empty MSN's bit clear", 0b111, {0x81}, false},
      {"no called number at all", 1 << 3, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.s[kRegMsnMask] = c.mask;
    EXPECT_EQ(ModemAcceptsCall(settings_, c.called.data(), c.called.size()), c.taken);
  }
}

TEST_F(AtCallTest, OwnAndCalledNumbers) {
  // The called number keeps 0xA1 as its one leading byte. The own number carries a second one,
  // 0x80, so the top bit of the first is cleared to announce it: 0xA1 becomes 0x21.
  settings_.s[kRegNumbering] = 0xA1;
  const XString own = ModemOwnNumber(settings_, Text("5551"));
  // The literal is split because a hex escape would otherwise take the digits 5551 as part of
  // itself.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(own.Data()), own.Length()), std::string("\x21\x80" "5551"));
  const XString called = ModemCalledNumber(settings_, Text("1234"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(called.Data()), called.Length()), std::string("\xA1" "1234"));
  // The register holds a character, not a number: '7' gives 7, and a non-digit falls back to 0.
  settings_.s[kRegOwnMsn] = '7';
  EXPECT_EQ(ModemOwnMsnIndex(settings_), 7);
  settings_.s[kRegOwnMsn] = 'x';
  EXPECT_EQ(ModemOwnMsnIndex(settings_), 0);
}

// CONNECT_REQ as the modem builds it ("dwsssssssss"), read by libcapi20.
TEST_F(AtCallTest, ConnectRequestDecodesWithLibcapi20) {
  // The preset goes first so that it cannot overwrite the values set below, and the B protocol is
  // built only after all of them.
  ApplyModemPreset(&settings_, 6);  // V.110 at 9600 with its LLC
  settings_.s[18] = 0x0103;          // only the low byte goes out
  settings_.s[25] = 0x1234;
  settings_.s[32] = 7;
  settings_.strings[0] = Text("\x88\x90");
  settings_.strings[2] = Text("\x91\x81");
  uint8_t bProtocol[kModemBProtocolSize];
  BuildModemBProtocol(settings_, bProtocol);
  const XString called = ModemCalledNumber(settings_, Text("1234"));
  const XString own = ModemOwnNumber(settings_, Text("99"));
  const XString empty;
  // Eight bytes stay free in front for the message header, which is written after packing because
  // it needs the length n.
  std::vector<uint8_t> message(8 + 512);
  const size_t n = PackCapi(message.data() + 8, "dwsssssssss", uint32_t{1}, settings_.s[kRegCipValue], called.Struct(),
                            own.Struct(), empty.Struct(), empty.Struct(), bProtocol, settings_.strings[0].Struct(),
                            settings_.strings[1].Struct(), settings_.strings[2].Struct(), empty.Struct());
  ASSERT_LT(n, 512u);
  // Stored low byte first, 0x8002 puts command 0x02 before subcommand 0x80.
  const uint16_t header[4] = {static_cast<uint16_t>(8 + n), 5, 0x8002, 0x0011};
  std::memcpy(message.data(), header, sizeof header);

  _cmsg c;
  std::memset(&c, 0, sizeof c);
  ASSERT_EQ(capi_message2cmsg(&c, message.data()), 0u);
  EXPECT_EQ(c.Command, 0x02);
  EXPECT_EQ(c.Subcommand, 0x80);
  EXPECT_EQ(c.adr.adrController, 1u);
  EXPECT_EQ(c.CIPValue, 2);
  EXPECT_EQ(StructBytes(c.CalledPartyNumber), (std::vector<uint8_t>{0x80, '1', '2', '3', '4'}));
  EXPECT_EQ(StructBytes(c.CallingPartyNumber), (std::vector<uint8_t>{0x00, 0x80, '9', '9'}));
  EXPECT_EQ(c.B1protocol, 2);
  EXPECT_EQ(c.B2protocol, 1);
  EXPECT_EQ(c.B3protocol, 0);
  // 0x80, 0x25 is the word 0x2580, the rate of 9600.
  EXPECT_EQ(StructBytes(c.B1configuration), (std::vector<uint8_t>{0x80, 0x25, 8, 0, 0, 0, 0, 0}));
  // The leading 0x03 is what remains of 0x0103 in register 18.
  EXPECT_EQ(StructBytes(c.B2configuration), (std::vector<uint8_t>{0x03, 1, 8, 2, 0}));
  const std::vector<uint8_t> b3 = StructBytes(c.B3configuration);
  ASSERT_EQ(b3.size(), 16u);
  EXPECT_EQ(b3[0] | b3[1] << 8, 0x1234);
  EXPECT_EQ(b3[14] | b3[15] << 8, 7);
  // libcapi20 reads a B protocol without its optional global configuration
  // by taking the next struct for it, so the structs behind it are walked
  // here: called and calling number, two subaddresses, B protocol, then BC,
  // LLC, HLC and the additional info.
  const uint8_t* p = message.data() + 8 + 4 + 2;
  // Each step skips a length byte and its content, which holds only for structs without the FF
  // form.
  for (int i = 0; i < 5; ++i) p += 1 + p[0];
  EXPECT_EQ(StructBytes(p), (std::vector<uint8_t>{0x88, 0x90}));
  p += 1 + p[0];
  EXPECT_EQ(StructBytes(p), (std::vector<uint8_t>{0x88, 0x90, 0x21, 0x48, 0x00, 0xBB}));
  p += 1 + p[0];
  EXPECT_EQ(StructBytes(p), (std::vector<uint8_t>{0x91, 0x81}));
  p += 1 + p[0];
  EXPECT_EQ(p[0], 0);
  // The empty additional info must be the last byte, with nothing packed behind it.
  EXPECT_EQ(p + 1, message.data() + 8 + n);
}

}  // namespace
}  // namespace morvane
