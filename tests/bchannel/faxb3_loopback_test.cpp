// ctest-labels: faxb3 bchannel capi
// Fax B3 between two CAPI applications over the two loopback lines, on the
// settable clock: three-page SFF documents arrive line for line with B3
// protocols 4 and 5, with and without ECM, in standard and fine resolution,
// in both directions; the NCPIs carry rate, options, pages and the remote's
// identity; every DATA_B3_REQ is confirmed, a receiving connection's with
// 0x2001; polling fetches the remote's document or ends with DCN
// and 0x3313; the engine heap is empty after every session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "morvane/bchannel/tones.h"
#include "morvane/core/context.h"
#include "platform/debug.h"
#include "tests/bchannel/faxb3_env.h"
#include "tests/bchannel/t4_page.h"

namespace morvane::faxb3test {
namespace {

constexpr uint16_t kOptionNoEcm = 0x8000;
constexpr uint16_t kOptionFine = 0x0001;
constexpr uint16_t kOptionPolling = 0x0002;  // protocol 5: accept poll requests
constexpr uint16_t kNcpiPoll = 0x0002;
constexpr uint16_t kCodingT6Ecm = 0x4000;
constexpr uint16_t kCodingMR = 0xA000;

// The heap reports the engines write when they go (kernel debugger).
class EngineHeapReports {
 public:
  EngineHeapReports() {
    platform::SetDbgPrintSink([this](const char* line) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::string(line).find("T30: maxUse") != std::string::npos) reports_.emplace_back(line);
    });
    SetDebugPrint(true);
  }
  ~EngineHeapReports() {
    SetDebugPrint(false);
    platform::SetDbgPrintSink({});
  }
  // Every engine reported, each with nothing left in its heap.
  void ExpectClean(size_t engines) {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(reports_.size(), engines);
    for (const std::string& r : reports_) EXPECT_NE(r.find("curUse = 00000000"), std::string::npos) << r;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

std::vector<SffPage> ThreePages(bool fine, uint32_t seed) {
  return {TestPage(1728, 60, seed, fine), TestPage(1728, 45, seed + 1, fine), TestPage(1728, 70, seed + 2, fine)};
}

void ExpectSameDocument(const std::vector<SffPage>& sent, const std::vector<uint8_t>& received) {
  std::string error;
  const auto pages = ReadSff(received, &error);
  ASSERT_TRUE(pages.has_value()) << error;
  ASSERT_EQ(pages->size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ((*pages)[i].fine, sent[i].fine) << "page " << i + 1;
    EXPECT_EQ((*pages)[i].width, sent[i].width) << "page " << i + 1;
    EXPECT_TRUE((*pages)[i].rows == sent[i].rows) << "page " << i + 1 << " differs";
  }
}

// An independent SFF reader: Debian's sfftobmp turns the received document
// into PBM pages equal to those sent.
void ExpectSfftobmpReads(const std::string& document, const std::vector<SffPage>& sent) {
  if (!testing_support::HaveProgram("sfftobmp")) {
    ADD_FAILURE() << "sfftobmp is not installed (scripts/setup installs it)";
    return;
  }
  testing_support::ScratchDir scratch;
  ASSERT_TRUE(scratch.Ok());
  const std::string command = "cd '" + scratch / "" + "' && sfftobmp -r -p '" + document + "' -o page >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (size_t n = 0; n < sent.size(); ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "page_%03zu", n + 1);
    const auto page = ReadPbmPage(scratch / name);
    ASSERT_TRUE(page.has_value()) << name;
    EXPECT_EQ(page->width, sent[n].width) << name;
    EXPECT_TRUE(page->rows == sent[n].rows) << name << " differs";
  }
}

struct FaxCase {
  const char* name;
  uint16_t b3;
  bool ecm;
  bool fine;
  bool fromNetworkLine;  // the sending caller sits on the network line
};

class FaxOverLoopback : public FaxLoopbackTest, public ::testing::WithParamInterface<FaxCase> {};

TEST_P(FaxOverLoopback, ThreePagesArriveLineForLineWithTheirNcpi) {
  const FaxCase& c = GetParam();
  EngineHeapReports heaps;
  const std::vector<SffPage> pages = ThreePages(c.fine, 11);
  const uint16_t ecm = c.ecm ? 0 : kOptionNoEcm;
  const Bytes senderProtocol = FaxProtocol(c.b3, 0, uint16_t(ecm | (c.fine ? kOptionFine : 0)), "+49 30 1234", "");
  const Bytes receiverProtocol = FaxProtocol(c.b3, 0, uint16_t(ecm | kOptionFine), "+49 89 5678", "", 2);
  if (c.fromNetworkLine) std::swap(user_, network_);
  const Calls calls = PlaceCalls(senderProtocol, receiverProtocol);
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages));
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  ASSERT_TRUE(RunFax(sender, receiver)) << "the session did not end";

  EXPECT_EQ(sender.Reason(), 0);
  EXPECT_EQ(receiver.Reason(), 0);
  ExpectSameDocument(pages, receiver.Received());
  // Every block was confirmed, with Info 0.
  EXPECT_EQ(sender.Outstanding(), 0u);
  for (const auto& [handle, info] : sender.ConfirmInfos()) EXPECT_EQ(info, 0) << "handle " << handle;
  EXPECT_EQ(sender.ActiveIndications(), 1u);

  const uint16_t coding = c.b3 == 5 ? (c.ecm ? kCodingT6Ecm : kCodingMR) : 0;
  ASSERT_TRUE(sender.ActiveNcpi().has_value());
  EXPECT_EQ(sender.ActiveNcpi()->rate, 14400);
  EXPECT_EQ(sender.ActiveNcpi()->options, uint16_t(1 | coding));  // the receiver's DIS offers fine
  EXPECT_EQ(sender.ActiveNcpi()->format, 0);
  EXPECT_EQ(sender.ActiveNcpi()->id, "+49 89 5678");
  ASSERT_TRUE(receiver.OfferNcpi().has_value());
  EXPECT_EQ(receiver.OfferNcpi()->rate, 14400);
  EXPECT_EQ(receiver.OfferNcpi()->options, uint16_t((c.fine ? 1 : 0) | coding));
  EXPECT_EQ(receiver.OfferNcpi()->id, "+49 30 1234");
  ASSERT_TRUE(sender.EndNcpi().has_value());
  ASSERT_TRUE(receiver.EndNcpi().has_value());
  EXPECT_EQ(sender.EndNcpi()->pages, 3);
  EXPECT_EQ(receiver.EndNcpi()->pages, 3);

  if (c.fine && c.b3 == 4) {
    // For a look by eye (sfftobmp, an image viewer): the document as it
    // arrived beside the pages that were sent.
    const std::string dir = std::string(MORVANE_BINARY_DIR) + "/faxb3";
    std::filesystem::create_directories(dir);
    testing_support::WriteFile(dir + "/received.sff", receiver.Received());
    EXPECT_TRUE(WritePbmPages(dir + "/sent", pages));
    ExpectSfftobmpReads(dir + "/received.sff", pages);
  }

  ClearCalls(calls);
  heaps.ExpectClean(2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaxOverLoopback,
    ::testing::Values(FaxCase{"B3p4EcmStandard", 4, true, false, false}, FaxCase{"B3p4EcmFine", 4, true, true, true},
                      FaxCase{"B3p5EcmStandard", 5, true, false, true}, FaxCase{"B3p5EcmFine", 5, true, true, false},
                      FaxCase{"B3p5NoEcmStandard", 5, false, false, false},
                      FaxCase{"B3p5NoEcmFine", 5, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

using FaxEdges = FaxLoopbackTest;

// A document in many small blocks: every block is read and confirmed with
// Info 0, none lost, none confirmed twice, whatever the reader's pauses.
// The sender's identity of 25 characters reaches the remote cut to 20.
TEST_F(FaxEdges, EverySmallBlockIsConfirmedOnce) {
  const std::vector<SffPage> pages = ThreePages(false, 5);
  const Calls calls =
      PlaceCalls(FaxProtocol(4, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXY", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages), 97, 7);
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  ASSERT_TRUE(RunFax(sender, receiver));
  EXPECT_EQ(sender.Reason(), 0);
  EXPECT_EQ(sender.Outstanding(), 0u);
  EXPECT_EQ(sender.Confirmations(), sender.ConfirmInfos().size());
  for (const auto& [handle, info] : sender.ConfirmInfos()) EXPECT_EQ(info, 0) << "handle " << handle;
  ExpectSameDocument(pages, receiver.Received());
  ASSERT_TRUE(receiver.OfferNcpi().has_value());
  EXPECT_EQ(receiver.OfferNcpi()->id, "ABCDEFGHIJKLMNOPQRST");
  ClearCalls(calls);
}

// The receiving side cannot take data: its blocks come back as not sent
// (0x2001) at once, so the application's window never closes. Its B1
// maximum rate of 9600 limits the session to V.29 at 9600 bit/s.
TEST_F(FaxEdges, AReceivingConnectionConfirmsBlocksAsNotSent) {
  const std::vector<SffPage> pages = ThreePages(false, 7);
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 9600, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages));
  FaxStation receiver(calls.callee, std::vector<uint8_t>(3000, 0x55), 1000, 7);
  RequestB3(calls);
  ASSERT_TRUE(RunFax(sender, receiver));
  EXPECT_EQ(receiver.Reason(), 0);
  EXPECT_EQ(receiver.Sent(), 3000u);
  EXPECT_EQ(receiver.Outstanding(), 0u);
  for (const auto& [handle, info] : receiver.ConfirmInfos()) EXPECT_EQ(info, 0x2001) << "handle " << handle;
  ExpectSameDocument(pages, receiver.Received());
  ASSERT_TRUE(sender.ActiveNcpi().has_value());
  EXPECT_EQ(sender.ActiveNcpi()->rate, 9600);
  ASSERT_TRUE(receiver.EndNcpi().has_value());
  EXPECT_EQ(receiver.EndNcpi()->rate, 9600);
  ClearCalls(calls);
}

// One fax dispatcher per channel: asking the channel again gives the same
// one; a second CONNECT_B3_REQ while a connection exists is refused with
// 0x2004 and the first goes on.
TEST_F(FaxEdges, TheChannelKeepsOneDispatcherAndOneConnection) {
  const std::vector<SffPage> pages = ThreePages(false, 9);
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  BChannel* channel = ChannelOf(calls.plciCaller);
  ASSERT_NE(channel, nullptr);
  BDispatchFax* dispatcher = BDispatchFax::Registered(channel);
  ASSERT_NE(dispatcher, nullptr);
  {
    ContextFrame frame;
    PushContextPLCI(&frame, calls.plciCaller);
    EXPECT_EQ(channel->CreateLayer3(0, 7, 2048), AsResult(dispatcher));
    PopContext(&frame);
  }
  FaxStation sender(calls.caller, MakeSff(pages));
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  for (int i = 0; i < 10; ++i) {
    sender.Step();
    AdvanceClockAndRun(20);
  }
  EXPECT_EQ(Put(calls.caller, AddressAndStruct(calls.caller->ApplId(), kConnectB3Req, 3, calls.plciCaller->Address())),
            0);
  const std::vector<Fetched> refused = FetchAll(calls.caller);
  ASSERT_EQ(Commands(refused), std::vector<uint16_t>{kConnectB3Conf});
  EXPECT_EQ(refused[0].Word(12), 0x2004);
  ASSERT_TRUE(RunFax(sender, receiver));
  EXPECT_EQ(sender.Reason(), 0);
  ExpectSameDocument(pages, receiver.Received());
  EXPECT_EQ(BDispatchFax::Registered(channel), dispatcher);
  ClearCalls(calls);
}

// Polling with protocol 5: the answering station offers its document (B3
// option bit 1) and the caller asks for it (NCPI options bit 1): the
// document travels from the callee to the caller.
TEST_F(FaxEdges, PollingFetchesTheRemotesDocument) {
  EngineHeapReports heaps;
  const std::vector<SffPage> pages = ThreePages(false, 21);
  const Calls calls =
      PlaceCalls(FaxProtocol(5, 0, kOptionFine, "POLLER", ""), FaxProtocol(5, 0, kOptionPolling, "POLLED", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation poller(calls.caller, {});
  FaxStation polled(calls.callee, MakeSff(pages));
  RequestB3(calls, kNcpiPoll);
  ASSERT_TRUE(RunFax(poller, polled));
  EXPECT_EQ(poller.Reason(), 0);
  EXPECT_EQ(polled.Reason(), 0);
  ExpectSameDocument(pages, poller.Received());
  ASSERT_TRUE(poller.ActiveNcpi().has_value());
  EXPECT_NE(poller.ActiveNcpi()->options & 0x0002, 0) << "the remote-ready bit";
  EXPECT_EQ(poller.EndNcpi()->pages, 3);
  EXPECT_EQ(polled.EndNcpi()->pages, 3);
  ClearCalls(calls);
  heaps.ExpectClean(2);
}

// A poll request to a station without a document: DCN, 0x3313, and the
// poller never sees CONNECT_B3_ACTIVE_IND.
TEST_F(FaxEdges, PollingAStationWithoutADocumentEndsWith3313) {
  const Calls calls = PlaceCalls(FaxProtocol(5, 0, 0, "POLLER", ""), FaxProtocol(5, 0, 0, "EMPTY", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation poller(calls.caller, {});
  FaxStation other(calls.callee, {});
  RequestB3(calls, kNcpiPoll);
  for (uint32_t t = 0; t < 60000 && !poller.Ended(); t += 20) {
    poller.Step();
    other.Step();
    AdvanceClockAndRun(20);
  }
  ASSERT_TRUE(poller.Ended());
  EXPECT_EQ(poller.Reason(), 0x3313);
  EXPECT_EQ(poller.ActiveIndications(), 0u);
  ClearCalls(calls);
}

// A document without "Sfff": the engine refuses with 0x3313.
TEST_F(FaxEdges, ADocumentWithoutItsMagicEndsWith3313) {
  std::vector<uint8_t> bad = MakeSff(ThreePages(false, 3));
  bad[0] = 'X';
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, bad);
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  for (uint32_t t = 0; t < 60000 && !sender.Ended(); t += 20) {
    sender.Step();
    receiver.Step();
    AdvanceClockAndRun(20);
  }
  ASSERT_TRUE(sender.Ended());
  EXPECT_EQ(sender.Reason(), 0x3313);
  EXPECT_EQ(sender.Outstanding(), 0u);
  ClearCalls(calls);
}

}  // namespace
}  // namespace morvane::faxb3test

namespace morvane::faxb3test {
namespace {

// A caller whose application never sends its document does not keep the
// remote waiting: the decision it owes ends after a while with DCN and
// 0x3313.
TEST_F(FaxEdges, ACallerWithoutADocumentEndsWith3313) {
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, {});
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  for (uint32_t t = 0; t < 120000 && !sender.Ended(); t += 20) {
    sender.Step();
    receiver.Step();
    AdvanceClockAndRun(20);
  }
  ASSERT_TRUE(sender.Ended());
  EXPECT_EQ(sender.ActiveIndications(), 1u);
  EXPECT_EQ(sender.Reason(), 0x3313);
  ClearCalls(calls);
}

// The remote's DIS announces a document of its own (it offers polling),
// but the caller did not ask to poll: it sends its document all the same.
TEST_F(FaxEdges, ACallerOfferedADocumentSendsItsOwn) {
  EngineHeapReports heaps;
  const std::vector<SffPage> pages = ThreePages(true, 41);
  const Calls calls = PlaceCalls(FaxProtocol(5, 0, 0, "A", ""), FaxProtocol(5, 0, kOptionPolling | 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages));
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  ASSERT_TRUE(RunFax(sender, receiver));
  EXPECT_EQ(sender.Reason(), 0);
  EXPECT_EQ(receiver.Reason(), 0);
  ASSERT_TRUE(sender.ActiveNcpi().has_value());
  EXPECT_NE(sender.ActiveNcpi()->options & 0x0002, 0) << "the remote-ready bit";
  ExpectSameDocument(pages, receiver.Received());
  ClearCalls(calls);
  heaps.ExpectClean(2);
}

// The calls are cleared while a page is on the line: the B3 links go
// before the call references, whose transmit packets are still in the
// channels, and the sending engine ends by its own timers once the remote
// is gone. Nothing is used after it is freed (the sanitizer tree checks)
// and both engine heaps end empty.
TEST_F(FaxEdges, ClearingTheCallsMidPageLeavesNothingBehind) {
  EngineHeapReports heaps;
  const std::vector<SffPage> pages = ThreePages(false, 43);
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "A", ""), FaxProtocol(4, 0, 1, "B", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  FaxStation sender(calls.caller, MakeSff(pages));
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  for (uint32_t t = 0; t < 60000 && receiver.Received().empty(); t += 20) {
    sender.Step();
    receiver.Step();
    AdvanceClockAndRun(20);
  }
  ASSERT_FALSE(receiver.Received().empty()) << "no page started";
  ClearCalls(calls);
  for (int i = 0; i < 3000; ++i) {
    sender.Step();
    receiver.Step();
    AdvanceClockAndRun(20);
  }
  RunWorkerUntilIdle();
  heaps.ExpectClean(2);
}

// An application whose blocks need a ring larger than the engine heap
// can hold is refused at CONNECT_B3_REQ with 0x1008, not given a
// connection that cannot work.
TEST_F(FaxEdges, BuffersTheEngineHeapCannotHoldAreRefused) {
  Application20* caller = Register(2, 7, 30000);
  Application20* callee = Register(2, 7, 2048);
  ASSERT_EQ(Put(caller, ConnectReq(caller->ApplId(), 1, user_->CapiNumber(), FaxProtocol(4, 0, 0, "A", ""),
                                   AdditionalInfo(AllocatedChannelInfo(1)), 17)),
            0);
  ASSERT_EQ(Put(callee, ConnectReq(callee->ApplId(), 1, network_->CapiNumber(), FaxProtocol(4, 0, 1, "B", "", 2),
                                   AdditionalInfo(AllocatedChannelInfo(1)), 17)),
            0);
  Settle();
  const std::vector<Fetched> placed = FetchAll(caller);
  FetchAll(callee);
  ASSERT_FALSE(placed.empty());
  EXPECT_EQ(Put(caller, AddressAndStruct(caller->ApplId(), kConnectB3Req, 2, placed[0].Address())), 0);
  const std::vector<Fetched> refused = FetchAll(caller);
  ASSERT_EQ(Commands(refused), std::vector<uint16_t>{kConnectB3Conf});
  EXPECT_EQ(refused[0].Word(12), 0x1008);
  Clear(caller, placed[0].Address());
}

// The law of the line is per thread: a board's interrupt choosing the law
// of its line does not change the law the fax pump works with.
TEST(FaxB3Law, CurrentLawIsPerThread) {
  const CompandingLaw* before = CurrentLaw;
  CurrentLaw = &ALawRecord;
  const CompandingLaw* seenThere = nullptr;
  std::thread other([&] {
    seenThere = CurrentLaw;
    CurrentLaw = &MuLawRecord;
  });
  other.join();
  EXPECT_EQ(seenThere, &ALawRecord);  // every thread starts with A-law
  EXPECT_EQ(CurrentLaw, &ALawRecord);
  CurrentLaw = before;
}

}  // namespace
}  // namespace morvane::faxb3test

namespace morvane::faxb3test {
namespace {

// With NDMC reporting on, every control frame goes up whole: a sent frame
// (0x0300) with all its octets (it has no check octets to drop; DCS and
// the ECM post-page PPS are 7, DCN 3), a received one (0x8300) with its
// two check octets (DIS 9, CFR and MCF 5).
TEST_F(FaxEdges, SentControlFramesReachNdmcWhole) {
  constexpr uint32_t kNdmcReport = 0x08;
  const Calls calls = PlaceCalls(FaxProtocol(4, 0, 0, "", ""), FaxProtocol(4, 0, 1, "", "", 2));
  ASSERT_NE(calls.plciCallee, nullptr);
  calls.plciCaller->ndmcFlags = kNdmcReport;
  FaxStation sender(calls.caller, MakeSff(ThreePages(false, 51)));
  FaxStation receiver(calls.callee, {});
  RequestB3(calls);
  ASSERT_TRUE(RunFax(sender, receiver));
  std::multiset<std::pair<uint16_t, size_t>> frames;  // {value, octets}
  for (const Bytes& m : sender.Ndmc()) {
    ASSERT_GE(m.size(), 21u);
    const size_t length = m[18];
    ASSERT_EQ(m.size(), 19 + length);
    frames.insert({uint16_t(m[19] | m[20] << 8), length - 2});
  }
  EXPECT_EQ(frames.count({0x0300, 7}), 4u) << "DCS and three PPS";
  EXPECT_EQ(frames.count({0x0300, 3}), 1u) << "DCN";
  EXPECT_GE(frames.count({0x8300, 9}), 1u) << "DIS";
  EXPECT_EQ(frames.count({0x8300, 5}), 4u) << "CFR and three MCF";
  for (const auto& [value, octets] : frames) EXPECT_GE(octets, 3u) << std::hex << value;
  ClearCalls(calls);
}

}  // namespace
}  // namespace morvane::faxb3test
