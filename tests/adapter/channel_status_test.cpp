// ctest-labels: channel mainroad
// The B channel's status record: the number fields that SetTraceAddresses
// writes, octet by octet, over a record that held longer numbers before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/adapter/channel.h"
#include "tests/adapter/channel_env.h"

namespace morvane {
namespace {

using testing_support::ChannelTest;
using Bytes = std::vector<uint8_t>;

XString X(const std::string& s) { return XString::FromBytes(s.data(), s.size()); }

// A field as the record holds it: the length octet, the number cut to the
// field, and zeros to the end of the field.
Bytes Field(const std::string& number, size_t size) {
  const size_t n = std::min(number.size(), size - 1);
  Bytes field(size, 0);
  field[0] = uint8_t(n);
  std::copy(number.begin(), number.begin() + long(n), field.begin() + 1);
  return field;
}

Bytes At(const uint8_t* record, size_t offset, size_t size) { return Bytes(record + offset, record + offset + size); }

// Each case is written over the numbers of the one before; flags bit 2
// rewrites the remote and local numbers (empty without bit 0), the third
// number is written every time.
TEST_F(ChannelTest, NumberFieldsOfTheStatusRecordHoldTheCutNumberAndZerosBehindIt) {
  struct Case {
    uint32_t flags;
    std::string local, remote, third;
    std::string expectLocal, expectRemote;  // what the fields hold after it
  };
  const std::string longRemote(30, '7'), longLocal(20, '8');
  const Case cases[] = {
      {5, longLocal, longRemote, "12345", longLocal, longRemote},
      {5, "42", "0301234", "9", "42", "0301234"},
      {1, "55", "66", "", "42", "0301234"},
      {5, longLocal, longRemote, "123", longLocal, longRemote},
      {4, "42", "0301234", "99", "", ""},
      {5, "", std::string(23, '1'), std::string(1, '\0'), "", std::string(23, '1')},
  };
  RefPtr<BChannel> channel(new (MORVANE_HERE) BChannel("BChannel", Line(false, false), 64));
  const uint8_t* record = channel->StatusRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << ", remote " << c.remote);
    SetTraceAddresses(channel.get(), c.flags, X(c.local), X(c.remote), 0x1234, X(c.third));
    EXPECT_EQ(At(record, bstatus::kRemote, bstatus::kRemoteSize), Field(c.expectRemote, bstatus::kRemoteSize));
    EXPECT_EQ(At(record, bstatus::kLocal, bstatus::kLocalSize), Field(c.expectLocal, bstatus::kLocalSize));
    EXPECT_EQ(At(record, bstatus::kThird, bstatus::kThirdSize), Field(c.third, bstatus::kThirdSize));
  }
  RunWorkerUntilIdle();
}

}  // namespace
}  // namespace morvane
