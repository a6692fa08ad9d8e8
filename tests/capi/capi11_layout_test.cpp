// ctest-labels: capi11 capi
// The layouts of the CAPI 1.1 messages the application layer builds, read
// by the trace viewer's CAPI 1.1 message table (its parameter letters, an
// independent description of each message): every answer must be taken
// apart by its command's template exactly, with no byte left over and none
// missing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "morvane/capi/applic11.h"
#include "tests/capi/capi_env.h"

namespace morvane {
namespace {

using namespace capitest;

// The viewer's templates: W word, B byte, D dword, i Info (word), e EAZ
// (byte), c cause or reject (byte), f flags (word), 2 and 3 a protocol
// (byte), S and 1 a struct.
const std::map<uint16_t, std::string> kViewerTemplates = {
    {0x0102, "Wi"},         {0x0202, "WBBBe1"},   {0x0109, "Wi"},   {0x0203, "W1"},    {0x0104, "Wi"},
    {0x0204, "Wi"},         {0x0105, "Bi"},       {0x0106, "WBBiBBBB1"}, {0x0107, "Wi"}, {0x0207, "WWS"},
    {0x0108, "Wi"},         {0x0140, "Wi"},       {0x0180, "Wi"},   {0x0181, "Wi"},    {0x0182, "WWi"},
    {0x0282, "WWS"},        {0x0283, "WS"},       {0x0184, "Wi"},   {0x0284, "WiS"},   {0x0185, "WWi"},
    {0x0186, "WBi"},        {0x0286, "WWDBf"},    {0x0101, "Wi"},   {0x0201, "W"},
};

// The bytes the template takes from `params`, or -1 when it runs past them.
long Consumed(const std::string& form, const Bytes& params) {
  size_t at = 0;
  for (char letter : form) {
    switch (letter) {
      case 'W': case 'i': case 'f': at += 2; break;
      case 'B': case 'e': case 'c': case '2': case '3': at += 1; break;
      case 'D': at += 4; break;
      case 'S': case '1':
        if (at >= params.size()) return -1;
        at += 1 + params[at];
        break;
      default: return -1;
    }
    if (at > params.size()) return -1;
  }
  return long(at);
}

class Capi11LayoutTest : public CapiRuntime {
 protected:
  ~Capi11LayoutTest() override { Capi11RequestHandlers() = Capi11Handlers(); }
};

TEST_F(Capi11LayoutTest, EveryAnswerFitsTheViewersTemplate) {
  // Handlers that do nothing: the lookups in front of them answer.
  Capi11Handlers& h = Capi11RequestHandlers();
  h.connectReq = [](Controller*, const CapiMessage&) {};
  h.disconnectReq = h.getParamsReq = h.infoReq = h.dataReq = h.connectInfoReq = h.selectB2ProtocolReq =
      h.selectB3ProtocolReq = h.listenB3Req = h.connectB3Req = [](PLCI*, const CapiMessage&) {};
  h.resetB3Req = h.disconnectB3Req = h.getB3ParamsReq = h.dataB3Req = [](ConnectionID*, const CapiMessage&) {};
  const Register11Result r = Application11::Register11(nullptr, nullptr, 100, 2, 7, 2048);
  ASSERT_NE(r.application, nullptr);
  registered_.push_back(r.application);
  Application11* app = r.application;

  const std::vector<std::pair<uint16_t, Bytes>> requests = {
      {kResetB3Req11, Le16(0x0202)},
      {kConnectReq11, Join({Bytes{7, 0}, Le32(0), Bytes{1, 0, '0'}, S({'1'})})},
      {kDisconnectReq11, Join({Le16(2), Bytes{0}})},
      {kListenReq11, Join({Bytes{0}, Le32(0), Le16(1), Le16(2)})},
      {kListenReq11, Join({Bytes{0}, Le32(0), Le16(0x8000), Le16(2)})},
      {kGetParamsReq11, Le16(2)},
      {kInfoReq11, Join({Le16(2), Le32(0x40)})},
      {kInfoReq11, Join({Le16(2), Le32(1)})},
      {kDataReq11, Join({Le16(2), S({})})},
      {kConnectInfoReq11, Join({Le16(2), S({})})},
      {kSelectB2ProtocolReq11, Join({Le16(2), Bytes{2}, S({})})},
      {kSelectB3ProtocolReq11, Join({Le16(2), Bytes{4}, S({})})},
      {kListenB3Req11, Le16(2)},
      {kConnectB3Req11, Join({Le16(2), S({})})},
      {kDisconnectB3Req11, Join({Le16(0x0202), S({})})},
      {kGetB3ParamsReq11, Le16(0x0202)},
      {kDataB3Req11, Join({Le16(0x0202), Le16(4), Le32(0), Bytes{1}, Le16(0), Le32(0), Le32(0)})},
  };
  for (const auto& [command, params] : requests) {
    ASSERT_EQ(Put(app, CapiMsg(app->ApplId(), command, 3, params)), 0) << std::hex << command;
    const std::vector<Fetched> got = FetchAll(app);
    ASSERT_EQ(got.size(), 1u) << std::hex << command;
    const auto form = kViewerTemplates.find(got[0].Command());
    ASSERT_NE(form, kViewerTemplates.end()) << std::hex << got[0].Command();
    const Bytes answer = got[0].Params();
    EXPECT_EQ(Consumed(form->second, answer), long(answer.size()))
        << std::hex << got[0].Command() << " answering " << command;
  }
  InfoRecord info;
  info.coding = kCoding1tr6;
  info.infoNumber = 8;
  app->InfoInd(line1, 1, &info);
  const std::vector<Fetched> got = FetchAll(app);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Consumed(kViewerTemplates.at(kInfoInd11), got[0].Params()), long(got[0].Params().size()));
}

}  // namespace
}  // namespace morvane
