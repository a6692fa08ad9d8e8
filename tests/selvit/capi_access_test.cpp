// ctest-labels: selvit
// Selvit's device access: the message builder and its bounds, the splitting
// of a fetched block, the numbers of requests, and the requests themselves
// against a started host: registration (also a refused one), the numbers a
// put request carries back in its confirmation, manufacturer text, model
// codes, and the configuration read, written and refused.
#include "selvit/capi_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/system/ioctlnt.h"
#include "morvane/system/ioctlsvc.h"
#include "platform/paths.h"
#include "tests/selvit/selvit_blocks.h"
#include "tests/support/host_process.h"

namespace selvit {
namespace {

using selvit_test::Bytes;

// --- The builder ----------------------------------------------------------------

std::optional<Bytes> Build(const char* format, std::initializer_list<CapiArg> args, size_t capacity = kMaxCapiParameters) {
  // Guard bytes behind the capacity show a write past it.
  Bytes buffer(capacity + 16, 0xEE);
  const auto n = BuildCapiMessage(buffer.data(), capacity, format, std::span<const CapiArg>(args.begin(), args.size()));
  // Checked before the result is looked at, so a refused message must leave the guard bytes alone
  // too.
  for (size_t i = capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << format << " wrote past its room";
  if (!n) return std::nullopt;
  // The builder returns how many bytes it wrote. Cutting the buffer to that removes the guard and
  // the unused room, so the comparison covers the length as well.
  buffer.resize(*n);
  return buffer;
}

TEST(SelvitCapiMessage, BuilderWritesEachLetterAsItsShape) {
  const uint8_t structure[] = {3, 'a', 'b', 'c'};
  const uint8_t raw[] = {9, 8, 7};
  // Values go out with the low byte first and lose what does not fit: 0x12345 as a word becomes 45
  // 23. A struct starts with its own length byte, so "xyz" becomes 3, x, y, z, while "m" takes two
  // arguments, a count and a pointer. Each Build has copied its input before the temporaries it
  // points to are gone.
  struct Case {
    const char* what;
    std::optional<Bytes> built;
    std::optional<Bytes> expected;
  } cases[] = {
      {"nine empty structs", Build("dwsssssssss", {0x12345678u, 0x9ABC, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr}),
       Bytes{0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"byte, word, dword take the low bits", Build("bwd", {0x1FF, 0x12345, 0xA0B0C0D0u}),
       Bytes{0xFF, 0x45, 0x23, 0xD0, 0xC0, 0xB0, 0xA0}},
      {"struct copied as it is", Build("s", {structure}), Bytes{3, 'a', 'b', 'c'}},
      {"text as a struct", Build("S", {"xyz"}), Bytes{3, 'x', 'y', 'z'}},
      {"null text", Build("S", {static_cast<const char*>(nullptr)}), Bytes{0}},
      {"raw bytes", Build("m", {3, raw}), Bytes{9, 8, 7}},
      {"other letters take nothing", Build("x-b", {5}), Bytes{5}},
      {"struct of length byte 255", Build("s", {Bytes(256, 0xFF).data()}), std::nullopt},
      {"text of 255 bytes", Build("S", {std::string(255, 't').c_str()}), std::nullopt},
      {"arguments run out", Build("dd", {1}), std::nullopt},
      {"raw bytes without a pointer", Build("m", {2, nullptr}), std::nullopt},
      {"parameters past 116 bytes", Build("m", {117, Bytes(117).data()}), std::nullopt},
      {"exactly 116 bytes", Build("m", {116, Bytes(116, 1).data()}), Bytes(116, 1)},
      {"struct past the room", Build("ds", {1, Bytes(200, 199).data()}, 8), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

// --- Fetched blocks ----------------------------------------------------------------

Bytes Message(uint16_t length, uint8_t command, uint8_t sub, uint8_t fill = 0) {
  // The block never gets shorter than the 8 header bytes, even when a smaller length is declared.
  // That keeps the writes to bytes 4 and 5 in range and lets a test state a length of 0 or 7 in an
  // otherwise whole header.
  Bytes m(length < 8 ? 8 : length, fill);
  m[0] = uint8_t(length);
  m[1] = uint8_t(length >> 8);
  m[4] = command;
  m[5] = sub;
  return m;
}

// Follows the order a caller keeps: fill the buffer, tell Load how many bytes count, then call
// Next until it returns false. size is the room offered for each message.
std::vector<Bytes> Split(const Bytes& block, size_t size = 64) {
  MessageBlock messages;
  if (!block.empty()) std::memcpy(messages.Buffer(), block.data(), std::min(block.size(), MessageBlock::kSize));
  messages.Load(block.size());
  std::vector<Bytes> out;
  Bytes destination(size);
  size_t copied = 0;
  while (messages.Next(destination.data(), destination.size(), &copied)) {
    // The destination is reused by the next call, so the message is copied out here, and only as
    // many bytes as Next reported.
    out.emplace_back(destination.begin(), destination.begin() + copied);
  }
  // Holds after a broken tail as well: what cannot be split is dropped, not kept for a later call.
  EXPECT_TRUE(messages.UsedUp());
  return out;
}

TEST(SelvitCapiMessage, FetchedBlockIsHandedOutMessageByMessage) {
  // The bytes placed behind the data message in the table begin with 9, 0 and would pass for a
  // message of 9 bytes, so the case fails if they are not skipped.
  const Bytes a = Message(12, 0x05, 0x81, 1), b = Message(9, 0x02, 0x81, 2), data = Message(22, 0x86, 0x82, 3);
  struct Case {
    const char* what;
    Bytes block;
    std::vector<Bytes> messages;
  } cases[] = {
      {"two messages", selvit_test::Cat({a, b}), {a, b}},
      {"length below 8 drops the rest", selvit_test::Cat({a, Message(7, 1, 2), b}), {a}},
      {"length 0 drops the rest", selvit_test::Cat({a, Message(0, 1, 2), b}), {a}},
      {"a message past the block drops it", selvit_test::Cat({a, Bytes(b.begin(), b.end() - 1)}), {a}},
      {"fewer than 8 bytes left", selvit_test::Cat({a, Bytes{20, 0, 0}}), {a}},
      {"a DATA_B3_IND's data are not a message", selvit_test::Cat({data, Bytes{9, 0, 1, 2, 3, 4, 5, 6, 7}}), {data}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.block), c.messages) << c.what;
  // A message longer than the destination is cut to it.
  EXPECT_EQ(Split(selvit_test::Cat({a, b}), 10), (std::vector<Bytes>{Bytes(a.begin(), a.begin() + 10), b}));
  // A loaded length beyond the buffer counts only the buffer.
  MessageBlock messages;
  // Next below would read past the buffer if the block took this length at its word.
  messages.Load(MessageBlock::kSize + 100);
  uint8_t out[8];
  EXPECT_FALSE(messages.Next(out, sizeof out));  // zeros: a length of 0
}

TEST(SelvitCapiMessage, RequestNumbersRunModulo0x8000) {
  RequestNumbers numbers;
  EXPECT_EQ(numbers.Next(), 0);
  EXPECT_EQ(numbers.Next(), 1);
  EXPECT_EQ(numbers.Next(), 2);
  // Three numbers are gone already. This takes 3 to 0x7FFF, so that the next call is the one for
  // 0x8000.
  for (int i = 3; i < 0x8000; ++i) numbers.Next();
  EXPECT_EQ(numbers.Next(), 0);  // 0x8000
  // Covers the upper half of the counter, 0x8001 to 0xFFFF, where the top bit must be left out of
  // the result.
  for (int i = 0x8001; i < 0x10000; ++i) EXPECT_LT(numbers.Next(), 0x8000);
  EXPECT_EQ(numbers.Next(), 0);  // the 16-bit counter wrapped
  numbers.Reset();
  EXPECT_EQ(numbers.Next(), 0);
}

// --- Against the host -------------------------------------------------------------

class SelvitCapiAccess : public ::testing::Test {
 protected:
  // The host has to be ready before a test opens a CapiAccess, and the state directory must point
  // to that host's root by then. A host that does not come up ends the test here, with its error
  // output in the message.
  void SetUp() override {
    scratch_ = morvane::testing_support::ScratchDir();
    host_ = std::make_unique<morvane::testing_support::HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    platform::SetStateDirectory(host_->Root());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no host. The CapiAccess of a test
    // body is already destroyed by now, so the host is asked to stop after its client has gone,
    // and its exit code counts as a result of the test.
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    }
    platform::SetStateDirectory(std::string());
  }
  std::string scratch_;
  std::unique_ptr<morvane::testing_support::HostProcess> host_;
};

TEST_F(SelvitCapiAccess, RequestsCarryTheirNumbersBackInTheirConfirmations) {
  CapiAccess capi;
  ASSERT_TRUE(capi.IsOpen());
  uint8_t message[64];
  EXPECT_FALSE(capi.PutMessage(0, 0x8005, "ddddss", {1, 0, 0, 0, nullptr, nullptr}));  // not registered
  EXPECT_FALSE(capi.GetMessage(message, sizeof message));
  // Starts as a value other than 0, so the check below shows that Register wrote it.
  uint32_t info = 0xFFFF;
  ASSERT_TRUE(capi.Register(2, 7, 2048, &info));
  EXPECT_EQ(info, 0u);
  // The numbers begin at 0 although a PutMessage was tried before: a refused request does not
  // shift them.
  for (uint16_t expected = 0; expected < 3; ++expected) {
    // LISTEN_REQ to controller 1: its confirmation carries the request's number.
    ASSERT_TRUE(capi.PutMessage(0x4444, 0x8005, "ddddss", {1, 0, 0, 0, nullptr, nullptr}));
    // Cleared in each round so that bytes of the previous confirmation cannot satisfy the checks.
    std::memset(message, 0, sizeof message);
    ASSERT_TRUE(capi.GetMessage(message, sizeof message));
    EXPECT_EQ(message[4], 0x05);
    EXPECT_EQ(message[5], 0x81);
    // The number sits in bytes 6 and 7 of the message header, low byte first.
    EXPECT_EQ(message[6] | message[7] << 8, expected);
  }
  // Registering again starts the numbers over.
  ASSERT_TRUE(capi.Register(2, 7, 2048));
  ASSERT_TRUE(capi.PutMessage(0, 0x8005, "ddddss", {1, 0, 0, 0, nullptr, nullptr}));
  ASSERT_TRUE(capi.GetMessage(message, sizeof message));
  EXPECT_EQ(message[6] | message[7] << 8, 0);
}

TEST_F(SelvitCapiAccess, RefusedRegistrationIsReported) {
  CapiAccess capi;
  ASSERT_TRUE(capi.IsOpen());
  // The handle already carries an application: the driver refuses a second.
  const uint32_t input[4] = {8192, 2, 7, 2048};
  uint32_t output[2] = {};
  // Registers through the raw request, past Register, so the driver has an application for this
  // handle while the object does not know of it. The result is the count of bytes returned, here
  // the two words of output.
  ASSERT_EQ(capi.DeviceControl(morvane::IOCTL_CAPI_REGISTER, input, sizeof input, output, sizeof output), 8u);
  ASSERT_EQ(output[0], 0u);
  uint32_t info = 0;
  EXPECT_FALSE(capi.Register(2, 7, 2048, &info));
  // The driver's reason reaches the caller through info even though Register returns false.
  EXPECT_EQ(info, 0x1001u);
  // The object goes by its own registration, not by the application the handle carries, so
  // PutMessage is refused as well.
  EXPECT_FALSE(capi.Registered());
  EXPECT_FALSE(capi.PutMessage(0, 0x8005, "ddddss", {1, 0, 0, 0, nullptr, nullptr}));
}

TEST_F(SelvitCapiAccess, ServiceRequestsAndTheConfiguration) {
  CapiAccess capi;
  ASSERT_TRUE(capi.IsOpen());
  EXPECT_EQ(capi.GetManufacturer(0), morvane::kDriverBanner);
  uint16_t codes[256] = {};
  // The return value is the number of codes filled in, which must follow the order of the driver's
  // model table.
  ASSERT_EQ(capi.GetAdapterModels(codes), morvane::kModelTableRows);
  for (size_t i = 0; i < morvane::kModelTableRows; ++i) EXPECT_EQ(codes[i], morvane::ModelTable[i].modelCode);

  std::vector<uint8_t> block;
  ASSERT_TRUE(capi.ReadConfiguration(&block));
  // Each record has a 16-bit tag, a 16-bit length that includes these four bytes, and its data,
  // all with the low byte first. Here tags 11 and 12 each have a length of 8 and the value 1.
  EXPECT_EQ(block, (Bytes{11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0}));  // the default block
  // The second record has no data, only its header. The block must come back byte for byte, this
  // record included.
  const Bytes mine = selvit_test::Cat({selvit_test::Dword(morvane::CFG_CAPI_SERVICE, 1), selvit_test::Record(99, {})});
  EXPECT_TRUE(capi.WriteConfiguration(mine));
  ASSERT_TRUE(capi.ReadConfiguration(&block));
  EXPECT_EQ(block, mine);
  // A broken block is refused and reported; the driver keeps its own.
  EXPECT_FALSE(capi.WriteConfiguration(Bytes{13, 0, 9, 0}));
  // The refused block declared 9 bytes but held only 4. Reading the earlier block again shows that
  // no part of the refused one was stored.
  ASSERT_TRUE(capi.ReadConfiguration(&block));
  EXPECT_EQ(block, mine);

  // Closed, every request answers nothing and a zeroed output.
  capi.Close();
  // Filled with other values first, so the zeros expected below must have been written by the call
  // itself.
  uint8_t output[4] = {1, 2, 3, 4};
  EXPECT_EQ(capi.DeviceControl(morvane::IOCTL_CAPI_GET_VERSION, nullptr, 0, output, sizeof output), 0u);
  EXPECT_EQ(Bytes(output, output + 4), Bytes(4, 0));
  EXPECT_EQ(capi.GetManufacturer(0), "");
  EXPECT_FALSE(capi.ReadConfiguration(&block));
  EXPECT_FALSE(capi.Register(1, 1, 128));
}

}  // namespace
}  // namespace selvit
