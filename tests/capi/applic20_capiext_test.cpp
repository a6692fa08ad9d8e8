// ctest-labels: capi capiext
// The channel services of FACILITY_REQ on the calls of an application:
// DTMF detection and sending (selector 1), the wake-up of the line (4), line
// interconnect (5) and echo cancelling (8). The calls are offered to the
// application by a recording layer 3 whose channel is a probe that shows
// what the requests did to it; every answer is read byte by byte from the
// message layout.
#include <capiutils.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/timer.h"
#include "tests/capi/libcapi20_env.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

// A channel whose detection, sending, muting, echo cancelling and
// switching state the test reads.
class ProbeChannel : public BChannel {
 public:
  // RefObject is a virtual base, so the most derived class has to construct it; the initialiser
  // inside BChannel is not used for it here.
  explicit ProbeChannel(Controller* line) : RefObject("ProbeChannel"), BChannel("ProbeChannel", line, 64) {}
  uint32_t Listeners() const { return uint32_t(dtmfListeners_.Count()); }
  uint16_t Sensitivity() const { return detectorSensitivity_; }
  uint16_t Mute() const { return dtmfMute_; }
  uint32_t Partners() const { return uint32_t(partners_.Count()); }
  // The switching hook: each value with the clock's time.
  void Spare19(uint32_t on) override { hook.emplace_back(GetTickMs64(), on); }
  std::vector<std::pair<uint64_t, uint32_t>> hook;
  // The queued entries: {keypad index or pause, samples}.
  std::vector<std::pair<uint16_t, uint16_t>> Ring() const {
    // Walks from the read to the write index and wraps at kDtmfRingSize, without consuming an
    // entry. Equal indices mean an empty ring.
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (uint16_t i = dtmfRead_; i != dtmfWrite_; i = uint16_t((i + 1) % kDtmfRingSize))
      out.emplace_back(dtmfRing_[i].digit, dtmfRing_[i].samples);
    return out;
  }
};

constexpr uint16_t kInfoIllegalParameter = 0x2007;
constexpr uint16_t kInfoIllegalIdentifier = 0x2002;

Bytes FacilityReq(uint16_t applId, uint16_t number, uint32_t address, uint16_t selector, const Bytes& parameter) {
  // The parameters start behind the 8 header bytes: address at 8, selector at 12 and the facility
  // parameter struct at 14.
  return CapiMsg(applId, kFacilityReq, number, Join({Le32(address), Le16(selector), S(parameter)}));
}
// The facility parameter of the services with a service parameter struct.
Bytes Service(uint16_t function, const Bytes& contents = {}) { return Join({Le16(function), S(contents)}); }
// The DTMF facility parameter: function, tone and gap durations, digits and,
// when given, the characteristics struct.
Bytes Dtmf(uint16_t function, uint16_t tone = 0, uint16_t gap = 0, const std::string& digits = "",
           const Bytes& characteristics = {}, bool withCharacteristics = false) {
  Bytes p = Join({Le16(function), Le16(tone), Le16(gap), S(Bytes(digits.begin(), digits.end()))});
  // An empty struct still takes one length byte and differs from an absent one. Function 246 is
  // refused without the struct and taken with an empty one, so a flag decides and not the
  // emptiness of the bytes.
  if (withCharacteristics) p = Join({p, S(characteristics)});
  return p;
}

// FACILITY_CONF as read from the layout.
struct Conf {
  uint32_t address = 0;
  uint16_t info = 0;
  uint16_t selector = 0;
  Bytes parameter;  // facility parameter contents
};
Conf ReadConf(const Fetched& f) {
  Conf c;
  EXPECT_EQ(f.Command(), kFacilityConf);
  if (f.bytes.size() < 15) return c;
  // Offsets in FACILITY_CONF: address 8, Info 12, selector 14, length byte of the struct 16,
  // contents from 17. An indication has no Info word, so its selector is at 12.
  c.address = f.Address();
  c.info = f.Word(12);
  c.selector = f.Word(14);
  const size_t length = f.bytes[16];
  // A struct that claims more bytes than the message holds leaves the parameter empty, and the
  // comparisons in the tests then fail.
  if (17 + length <= f.bytes.size()) c.parameter.assign(f.bytes.begin() + 17, f.bytes.begin() + 17 + long(length));
  return c;
}
// The first word inside the service parameter struct ("w(w...)" forms).
uint16_t ServiceInfo(const Conf& c) { return c.parameter.size() >= 5 ? U16(c.parameter.data() + 3) : 0xFFFF; }

class CapiExtTest : public ConnectionTest {
 public:
  // Plain pointers without ownership. The channel is kept by the call's own reference, and a test
  // that uses the PLCI after the call has ended must hold a RefPtr to it.
  struct Call {
    RecordingCall* call = nullptr;
    PLCI20* plci = nullptr;
    ProbeChannel* channel = nullptr;
    uint32_t address = 0;
  };

 protected:
  Application20* NewApp() {
    Application20* app = Register(4, 7, 512);
    // The application listens before any call is offered to it, and the answer to that request is
    // thrown away so the tests see only what they caused.
    EXPECT_EQ(Put(app, ListenReq(app->ApplId(), 1, 0, 0x1FFF03FF)), 0);
    FetchAll(app);
    return app;
  }

  Call NewCallOf(Application20* app) {
    Call c;
    c.call = NewCall();
    // This reference ends with the function. The one stored in c.call->channel keeps the probe
    // alive, so setting that member to null later takes the channel from the PLCI.
    RefPtr<ProbeChannel> channel(new (MORVANE_HERE) ProbeChannel(line1));
    c.channel = channel.get();
    c.call->channel = RefPtr<PhysicalLayer>(channel.get());
    c.plci = Offer(app, c.call);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // the caller has to check plci.
    EXPECT_NE(c.plci, nullptr);
    if (c.plci) c.address = c.plci->Address();
    // Drops the messages that the offer itself put in the queue.
    FetchAll(app);
    return c;
  }

  // Two calls of `app`; the test stops when either got no PLCI.
  void TwoCallsOf(Application20* app, Call* a, Call* b) {
    *a = NewCallOf(app);
    *b = NewCallOf(app);
    // A failed ASSERT leaves only this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE so that
    // the test stops too instead of using a null PLCI.
    ASSERT_NE(a->plci, nullptr);
    ASSERT_NE(b->plci, nullptr);
  }

  Conf Request(Application20* app, uint32_t address, uint16_t selector, const Bytes& parameter) {
    // PutMessage returns 0 even for requests whose service is refused; the refusal arrives in the
    // confirmation.
    EXPECT_EQ(Put(app, FacilityReq(app->ApplId(), 7, address, selector, parameter)), 0);
    std::vector<Fetched> all = FetchAll(app);
    std::vector<Fetched> confs = WithCommand(all, kFacilityConf);
    EXPECT_EQ(confs.size(), 1u) << "every request is answered exactly once";
    // FetchAll has emptied the queue, so indications that came with the answer are kept here. Each
    // Request replaces those of the one before; read them before sending the next.
    indications_ = WithCommand(all, kFacilityInd);
    // The default Conf has Info 0 and would look like success, but the count check above has then
    // already failed the test.
    return confs.empty() ? Conf{} : ReadConf(confs[0]);
  }

  std::vector<Fetched> indications_;
};

// Nothing was started on the call's channel.
bool Untouched(const CapiExtTest::Call& c) {
  // Covers the four things a facility request can start on the probe: queued digits, an
  // interconnect partner, an echo canceller and a DTMF listener.
  return c.channel->Ring().empty() && c.channel->Partners() == 0 && c.channel->GetEchoCanceller() == nullptr &&
         c.channel->Listeners() == 0;
}

std::set<unsigned> CodesOf(const DtmfMask& mask) {
  std::set<unsigned> codes;
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop would
  // never end.
  for (unsigned c = 0; c < 256; ++c)
    if (mask.Test(uint8_t(c))) codes.insert(c);
  return codes;
}

std::set<unsigned> Digits() {
  // 18 codes: the 16 keys of the DTMF pad and the letters X and Y.
  std::set<unsigned> s;
  for (char c : std::string("#*0123456789ABCDXY")) s.insert(unsigned(uint8_t(c)));
  return s;
}
// Takes the set by value, so the caller's set stays as it was and can be used again.
std::set<unsigned> With(std::set<unsigned> s, std::initializer_list<unsigned> more) {
  s.insert(more);
  return s;
}
// Both ends are included: Range(0xE0, 0xEA) has 11 codes.
std::set<unsigned> Range(unsigned first, unsigned last) {
  std::set<unsigned> s;
  for (unsigned c = first; c <= last; ++c) s.insert(c);
  return s;
}

// ---------------------------------------------------------------------------
// DTMF detection: the requests in order, then the connection's mask, whether
// the channel's detector serves it, and the characteristics it was given.

struct DetectCase {
  const char* name;
  std::vector<Bytes> requests;
  std::set<unsigned> codes;
  // Listeners on the channel's detector. It stays 1 when a second function adds codes, and drops
  // to 0 only when no code is left in the mask.
  uint32_t listeners;
  uint16_t sensitivity;
};

TEST_F(CapiExtTest, DetectionMasksAsTable) {
  const std::set<unsigned> digitsAndTones = With(Digits(), {0x7E});
  // Functions 1 and 4 set the digits, 4 adds code 0x7E. Three groups are switched separately: 2
  // takes away the digits and 0x7E, 247 the codes of 246, and 251 the codes of 250. The
  // characteristics bytes 0x34 0x12 reach the detector as the word 0x1234.
  const DetectCase cases[] = {
      {"digits", {Dtmf(1)}, Digits(), 1, 0},
      {"digits and the fax tone", {Dtmf(4)}, digitsAndTones, 1, 0},
      // 1 then 4 starts the detector once; 2 clears the whole of M4.
      {"1 then 4 then 2", {Dtmf(1), Dtmf(4), Dtmf(2)}, {}, 0, 0},
      {"1 then 4", {Dtmf(1), Dtmf(4)}, digitsAndTones, 1, 0},
      {"characteristics word from the struct behind the digits",
       {Dtmf(1, 0, 0, "", Le16(0x1234), true)},
       Digits(),
       1,
       0x1234},
      {"special tones 246", {Dtmf(246, 0, 0, "", {}, true)}, Range(0xE0, 0xEA), 1, 0},
      {"signals 250", {Dtmf(250, 0, 0, "", {}, true)}, {0x80, 0x82, 0x83, 0x86, 0x88, 0x89}, 1, 0},
      {"246 then 247", {Dtmf(246, 0, 0, "", {}, true), Dtmf(247)}, {}, 0, 0},
      {"250 then 251 keeps the digits", {Dtmf(1), Dtmf(250, 0, 0, "", {}, true), Dtmf(251)}, Digits(), 1, 0},
      {"2 leaves the special tones", {Dtmf(246, 0, 0, "", {}, true), Dtmf(4), Dtmf(2)}, Range(0xE0, 0xEA), 1, 0},
  };
  for (const DetectCase& t : cases) {
    SCOPED_TRACE(t.name);
    // A new application and call for each row, since the functions build on the mask that earlier
    // requests left.
    Application20* app = NewApp();
    Call c = NewCallOf(app);
    ASSERT_NE(c.plci, nullptr);
    for (const Bytes& request : t.requests) {
      const Conf conf = Request(app, c.address, 1, request);
      EXPECT_EQ(conf.info, 0);
      EXPECT_EQ(conf.parameter, Le16(0)) << "DTMF info 0";
    }
    EXPECT_EQ(CodesOf(c.plci->Dtmf()), t.codes);
    EXPECT_EQ(c.channel->Listeners(), t.listeners);
    // The sensitivity is compared only while a listener is registered; rows that end with the
    // detector stopped say nothing about it.
    if (t.listeners) {
      EXPECT_EQ(c.channel->Sensitivity(), t.sensitivity);
    }
    // The old application goes first, and the worker finishes its clearing, before the next row
    // registers one that listens on the same line.
    Unregister(app);
    RunWorkerUntilIdle();
  }
}

// ---------------------------------------------------------------------------
// Sending: the ring holds each keypad digit with its tone, then a pause.

struct SendCase {
  const char* name;
  uint16_t tone, gap;
  std::string digits;
  std::vector<std::pair<uint16_t, uint16_t>> ring;
};

TEST_F(CapiExtTest, SendDigitsAsTable) {
  constexpr uint16_t P = PhysicalLayer::kDtmfPause;
  // Durations are queued in samples, 8 for each millisecond: 80 ms gives 640, 100 ms 800 and 40 ms
  // 320. Digits are queued as positions on the 4 x 4 pad read row by row (123A, 456B, 789C, *0#D),
  // so '1' is 0, 'A' 3, '9' 10, '0' 13 and '#' 14. A zero duration selects the default for that
  // duration alone, as the third row shows.
  const SendCase cases[] = {
      {"durations 0 are 80 ms each", 0, 0, "1#9", {{0, 640}, {P, 640}, {14, 640}, {P, 640}, {10, 640}, {P, 640}}},
      {"durations as given", 100, 50, "A", {{3, 800}, {P, 400}}},
      {"tone given, gap default", 40, 0, "0", {{13, 320}, {P, 640}}},
      {"no digits sends nothing", 0, 0, "", {}},
  };
  for (const SendCase& t : cases) {
    SCOPED_TRACE(t.name);
    Application20* app = NewApp();
    Call c = NewCallOf(app);
    ASSERT_NE(c.plci, nullptr);
    const Conf conf = Request(app, c.address, 1, Dtmf(3, t.tone, t.gap, t.digits));
    EXPECT_EQ(conf.info, 0);
    EXPECT_EQ(c.channel->Ring(), t.ring);
    Unregister(app);
    RunWorkerUntilIdle();
  }
}

TEST_F(CapiExtTest, MuteSwitchesTheChannel) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  EXPECT_EQ(Request(app, c.address, 1, Dtmf(244)).info, 0);
  EXPECT_EQ(c.channel->Mute(), 1);
  EXPECT_EQ(Request(app, c.address, 1, Dtmf(245)).info, 0);
  EXPECT_EQ(c.channel->Mute(), 0);
}

TEST_F(CapiExtTest, CharacterSets) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  // The union of what functions 1, 4, 250 and 246 switch on in the detection table: 18 digits,
  // 0x7E, six signals and eleven special tones. A code added to one of those functions has to be
  // added here too.
  std::set<unsigned> detectable = With(Digits(), {0x7E, 0x80, 0x82, 0x83, 0x86, 0x88, 0x89});
  for (unsigned code = 0xE0; code <= 0xEA; ++code) detectable.insert(code);
  // 248 reports the codes that can be detected and 249 answers with an empty set. Both use one bit
  // for each of the 256 codes, hence 32 bytes.
  for (uint16_t function : {248, 249}) {
    SCOPED_TRACE(function);
    const Conf conf = Request(app, c.address, 1, Dtmf(function));
    EXPECT_EQ(conf.info, 0);
    // (w s): DTMF info 0, a struct of 32 bytes.
    ASSERT_EQ(conf.parameter.size(), 2u + 1 + 32);
    EXPECT_EQ(U16(conf.parameter.data()), 0);
    EXPECT_EQ(conf.parameter[2], 32);
    DtmfMask mask;
    // The size asserted above, 2 + 1 + 32, leaves exactly 32 bytes to copy after the Info word and
    // the length byte.
    std::copy(conf.parameter.begin() + 3, conf.parameter.end(), mask.bits);
    EXPECT_EQ(CodesOf(mask), function == 248 ? detectable : std::set<unsigned>{});
  }
}

// Refusals of selector 1: a connection that does not exist, a PLCI without
// a channel, parameters that do not hold the function's fields.
TEST_F(CapiExtTest, DtmfRefusalsAsTable) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  Call bare = NewCallOf(app);
  ASSERT_NE(bare.plci, nullptr);
  // Taken away after the offer, so the PLCI is found and only its channel is missing. For selector
  // 1 that gives the same Info as a PLCI that does not exist.
  bare.call->channel = nullptr;
  struct Case {
    const char* name;
    uint32_t address;
    Bytes parameter;
    uint16_t info;
  };
  // 0x7700 replaces the PLCI number and keeps the controller in the low byte, so the line exists
  // and the PLCI does not. The send row with Bytes{5, '1'} claims five digits and holds one.
  // Function 246 fails here because Dtmf() leaves the characteristics out, and 247 because the
  // request ends after the tone duration.
  const Case cases[] = {
      {"no such PLCI", (c.address & 0xFF) | 0x7700, Dtmf(1), kInfoIllegalIdentifier},
      {"controller address", 1, Dtmf(1), kInfoIllegalIdentifier},
      {"no channel: listen", bare.address, Dtmf(1), kInfoIllegalIdentifier},
      {"no channel: send", bare.address, Dtmf(3, 0, 0, "1"), kInfoIllegalIdentifier},
      {"no channel: mute", bare.address, Dtmf(244), kInfoIllegalIdentifier},
      {"send without the digits struct", c.address, Join({Le16(3), Le16(0), Le16(0)}), kInfoIllegalParameter},
      {"send with a digits struct past its end", c.address, Join({Le16(3), Le16(0), Le16(0), Bytes{5, '1'}}),
       kInfoIllegalParameter},
      {"special tones without the characteristics", c.address, Dtmf(246), kInfoIllegalParameter},
      {"special tones off without digits", c.address, Join({Le16(247), Le16(0)}), kInfoIllegalParameter},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Conf conf = Request(app, t.address, 1, t.parameter);
    EXPECT_EQ(conf.info, t.info);
    // A refusal repeats the address of the request, even one that names no PLCI.
    EXPECT_EQ(conf.address, t.address);
  }
  // The malformed rows were sent to this call's own PLCI, so its channel shows whether one of them
  // started something before it was refused.
  EXPECT_TRUE(c.channel->Ring().empty());
  EXPECT_EQ(c.channel->Listeners(), 0u);
}

// ---------------------------------------------------------------------------
// Echo cancelling

TEST_F(CapiExtTest, EchoCancellerOptionsAsTable) {
  struct Case {
    const char* name;
    Bytes service;
    // Info inside the service parameter. The outer Info of FACILITY_CONF is 0 in all these rows,
    // also where the options are refused.
    uint16_t ssInfo;
    bool running;
  };
  // Value 2 is taken only together with 4: 2 alone is refused, 6 = 2 + 4 passes. 16 lies outside
  // the option mask 15 that the supported-services answer reports. A single byte is too short for
  // the options word and counts as none given.
  const Case cases[] = {
      {"defaults", {}, 0, true},
      // Non-linear processing off without the canceller itself.
      {"options 2 refused", Le16(2), kInfoIllegalParameter, false},
      {"options 6 taken", Le16(6), 0, true},
      {"options 16 refused", Le16(16), kInfoIllegalParameter, false},
      {"options, tail and pre-delay", Join({Le16(5), Le16(32), Le16(10)}), 0, true},
      {"one byte takes the defaults", Bytes{0x02}, 0, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Application20* app = NewApp();
    Call c = NewCallOf(app);
    ASSERT_NE(c.plci, nullptr);
    const Conf conf = Request(app, c.address, 8, Service(1, t.service));
    EXPECT_EQ(conf.info, 0);
    EXPECT_EQ(ServiceInfo(conf), t.ssInfo);
    EXPECT_EQ(c.channel->GetEchoCanceller() != nullptr, t.running);
    // Function 2 is sent only where a canceller runs, so this checks the stop of a running one and
    // nothing about stopping twice.
    if (t.running) {
      const Conf off = Request(app, c.address, 8, Service(2));
      EXPECT_EQ(ServiceInfo(off), 0);
      EXPECT_EQ(c.channel->GetEchoCanceller(), nullptr) << "disable stops it";
    }
    Unregister(app);
    RunWorkerUntilIdle();
  }
}

TEST_F(CapiExtTest, EchoCancellerSupportedServicesAndRefusals) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  const Conf supported = Request(app, c.address, 8, Service(0));
  EXPECT_EQ(supported.info, 0);
  // Function 0, then 8 bytes: Info 0, the option mask 15, and the limits 64 for the tail and 256
  // for the pre-delay.
  EXPECT_EQ(supported.parameter, Join({Le16(0), Bytes{8}, Le16(0), Le16(15), Le16(64), Le16(256)}));
  // Function 0 takes no contents, so one extra byte is refused, and that refusal stands in the
  // inner Info. The next request lacks the whole struct and is refused in the outer Info.
  EXPECT_EQ(ServiceInfo(Request(app, c.address, 8, Service(0, {1}))), kInfoIllegalParameter);
  EXPECT_EQ(Request(app, c.address, 8, Le16(1)).info, kInfoIllegalParameter) << "no service parameter";
  // A PLCI the application does not have is refused before any service.
  EXPECT_EQ(Request(app, (c.address & 0xFF) | 0x7700, 8, Service(1)).info, kInfoIllegalIdentifier);
  Call bare = NewCallOf(app);
  ASSERT_NE(bare.plci, nullptr);
  bare.call->channel = nullptr;
  // The PLCI exists and only its channel is gone, so selector 8 reports 0x2002 in the inner Info,
  // where DTMF uses the outer one.
  EXPECT_EQ(ServiceInfo(Request(app, bare.address, 8, Service(1))), kInfoIllegalIdentifier);
  EXPECT_EQ(ServiceInfo(Request(app, bare.address, 8, Service(2))), kInfoIllegalIdentifier);
  EXPECT_EQ(c.channel->GetEchoCanceller(), nullptr);
}

// ---------------------------------------------------------------------------
// Wake-up

TEST_F(CapiExtTest, WakeUpAnswersForALine) {
  Application20* app = NewApp();
  // Wake-up is addressed to the controller, 1, and needs no call. Controller 9 does not exist and
  // is refused with 0x2002 in the outer Info.
  const Conf ok = Request(app, 1, 4, Service(0, Join({Le16(0), Bytes{0}})));
  EXPECT_EQ(ok.info, 0);
  EXPECT_EQ(ServiceInfo(ok), 0);
  EXPECT_EQ(Request(app, 9, 4, Service(0, Join({Le16(0), Bytes{0}}))).info, kInfoIllegalIdentifier);
  EXPECT_EQ(Request(app, 1, 4, Le16(0)).info, kInfoIllegalParameter);
}

// ---------------------------------------------------------------------------
// Line interconnect

// Connect: main data path and the participants {PLCI, data path}.
Bytes LiConnect(uint32_t mainPath, const std::vector<std::pair<uint32_t, uint32_t>>& participants) {
  Bytes list;
  // Each participant is a struct of 8 bytes behind its length byte, so n participants make a list
  // of 9 * n bytes.
  for (auto [plci, path] : participants) list = Join({list, S(Join({Le32(plci), Le32(path)}))});
  return Service(1, Join({Le32(mainPath), S(list)}));
}
Bytes LiDisconnect(const std::vector<uint32_t>& participants) {
  Bytes list;
  // An entry takes 5 bytes, the length 4 and the PLCI. The entries stand directly in the service
  // parameter, without the list struct that LiConnect puts around its own.
  for (uint32_t plci : participants) list = Join({list, S(Le32(plci))});
  return Service(2, list);
}
// The LI-CONF entries {PLCI, Info} behind the LI info.
std::vector<std::pair<uint32_t, uint16_t>> LiEntries(const Conf& c) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  // w (function) s (w (LI info) s (list))
  if (c.parameter.size() < 6) return out;
  // The contents are function (0), service length (2), LI info (3) and list length (5), with
  // entries from 6 on. Each entry takes 7 bytes: length 6, PLCI and Info. One participant gives
  // list length 7 and 13 bytes in all.
  const size_t listLength = c.parameter[5];
  // The loop stops at the end of the list or of the received bytes, whichever comes first, so a
  // wrong list length shows up as missing entries.
  for (size_t at = 6; at + 7 <= 6 + listLength && at + 7 <= c.parameter.size(); at += 7) {
    EXPECT_EQ(c.parameter[at], 6);
    out.emplace_back(U32(c.parameter.data() + at + 1), U16(c.parameter.data() + at + 5));
  }
  return out;
}
// FACILITY_IND selector 5 {address, function, B, reason (function 2)}.
struct LiInd {
  uint32_t address;
  uint16_t function;
  uint32_t other;
  uint16_t reason;
  // Lets whole vectors be compared, which checks the order of the indications as well as their
  // contents.
  bool operator==(const LiInd&) const = default;
};
std::vector<LiInd> LiInds(const std::vector<Fetched>& all) {
  std::vector<LiInd> out;
  for (const Fetched& f : all) {
    // Offsets in this indication: selector 12, struct length 14, function 15, service length 17,
    // the other PLCI 18 and the reason 22. Function 1 ends after the PLCI, so the reason is read
    // for function 2 only and is 0 otherwise.
    if (f.Word(12) != 5) continue;
    const uint16_t function = f.Word(15);
    out.push_back({f.Address(), function, f.Dword(18), function == 2 ? f.Word(22) : uint16_t(0)});
  }
  return out;
}

TEST_F(CapiExtTest, InterconnectJoinsAndSeparatesTwoCalls) {
  Application20* app = NewApp();
  Call a;
  Call b;
  ASSERT_NO_FATAL_FAILURE(TwoCallsOf(app, &a, &b));
  PlciAddress* pa = a.plci->GetPlciAddress();
  PlciAddress* pb = b.plci->GetPlciAddress();

  const Conf connect = Request(app, a.address, 5, LiConnect(3, {{b.address, 3}}));
  EXPECT_EQ(connect.info, 0);
  EXPECT_EQ(ServiceInfo(connect), 0);
  EXPECT_EQ(LiEntries(connect), (std::vector<std::pair<uint32_t, uint16_t>>{{b.address, 0}}));
  // Each side is told about the other, and the PLCI the request was addressed to comes first.
  EXPECT_EQ(LiInds(indications_), (std::vector<LiInd>{{a.address, 1, b.address, 0}, {b.address, 1, a.address, 0}}));
  // The relation has to hold in both directions, and each channel counts the other as its one
  // partner.
  EXPECT_TRUE(app->Interconnected(pa, pb));
  EXPECT_TRUE(app->Interconnected(pb, pa));
  EXPECT_EQ(a.channel->Partners(), 1u);
  EXPECT_EQ(b.channel->Partners(), 1u);

  const Conf disconnect = Request(app, a.address, 5, LiDisconnect({b.address}));
  EXPECT_EQ(disconnect.info, 0);
  EXPECT_EQ(LiEntries(disconnect), (std::vector<std::pair<uint32_t, uint16_t>>{{b.address, 0}}));
  // A disconnect that was asked for carries reason 0; the test of a cleared call expects 0x3800 in
  // the same place.
  EXPECT_EQ(LiInds(indications_), (std::vector<LiInd>{{a.address, 2, b.address, 0}, {b.address, 2, a.address, 0}}));
  EXPECT_FALSE(app->Interconnected(pa, pb));
  EXPECT_EQ(a.channel->Partners(), 0u);
  EXPECT_EQ(b.channel->Partners(), 0u);
}

TEST_F(CapiExtTest, ClearingOneCallEndsItsInterconnectWithReason3800) {
  Application20* app = NewApp();
  Call a;
  Call b;
  ASSERT_NO_FATAL_FAILURE(TwoCallsOf(app, &a, &b));
  // Request empties the queue, so the indications of the connect are gone before the call is
  // cleared and cannot mix with those checked below.
  EXPECT_EQ(Request(app, a.address, 5, LiConnect(3, {{b.address, 3}})).info, 0);
  PlciAddress* pa = a.plci->GetPlciAddress();
  PlciAddress* pb = b.plci->GetPlciAddress();
  b.call->EndForAll(0x3490);
  // The clearing goes on in the worker, so it has to run dry before the indications can be
  // fetched.
  RunWorkerUntilIdle();
  const std::vector<LiInd> seen = LiInds(WithCommand(FetchAll(app), kFacilityInd));
  // The PLCI that was cleared comes first, then its former partner; both get 0x3800.
  EXPECT_EQ(seen, (std::vector<LiInd>{{b.address, 2, a.address, 0x3800}, {a.address, 2, b.address, 0x3800}}));
  EXPECT_FALSE(app->Interconnected(pa, pb));
  EXPECT_EQ(app->InterconnectionCount(pa), 0u);
}

// A participant that is not one of the application's own calls counts for
// nothing: its entry carries 0x2002 and neither channel is touched.
TEST_F(CapiExtTest, InterconnectOnlyWithOwnCalls) {
  Application20* app = NewApp();
  Application20* other = NewApp();
  Call a = NewCallOf(app);
  Call foreign = NewCallOf(other);
  ASSERT_NE(a.plci, nullptr);
  ASSERT_NE(foreign.plci, nullptr);
  // Answers name calls by address alone. If both applications had the same one, the entry could
  // not show which call was refused.
  ASSERT_NE(foreign.address, a.address) << "two calls, two PLCI numbers";
  const Conf connect = Request(app, a.address, 5, LiConnect(3, {{foreign.address, 3}}));
  // The request itself succeeds with Info 0. The failure of one participant stands in its own
  // entry.
  EXPECT_EQ(connect.info, 0);
  EXPECT_EQ(LiEntries(connect), (std::vector<std::pair<uint32_t, uint16_t>>{{foreign.address, 0x2002}}));
  EXPECT_TRUE(LiInds(indications_).empty());
  EXPECT_EQ(a.channel->Partners(), 0u);
  EXPECT_EQ(foreign.channel->Partners(), 0u);
  EXPECT_TRUE(FetchAll(other).empty()) << "the other application hears nothing";

  // Nor can it take another application's interconnect apart.
  Call b = NewCallOf(other);
  ASSERT_NE(b.plci, nullptr);
  // A real interconnect of the other application, made so that the attempt below has something it
  // could wrongly take apart.
  EXPECT_EQ(Request(other, foreign.address, 5, LiConnect(3, {{b.address, 3}})).info, 0);
  ASSERT_TRUE(other->Interconnected(foreign.plci->GetPlciAddress(), b.plci->GetPlciAddress()));
  const Conf cut = Request(app, a.address, 5, LiDisconnect({foreign.address}));
  EXPECT_EQ(LiEntries(cut), (std::vector<std::pair<uint32_t, uint16_t>>{{foreign.address, 0x2002}}));
  EXPECT_TRUE(other->Interconnected(foreign.plci->GetPlciAddress(), b.plci->GetPlciAddress()));
  EXPECT_EQ(foreign.channel->Partners(), 1u);
  // And a request addressed to another application's PLCI finds none.
  EXPECT_EQ(Request(app, foreign.address, 5, LiDisconnect({b.address})).info, kInfoIllegalIdentifier);
}

TEST_F(CapiExtTest, InterconnectRefusalsAsTable) {
  Application20* app = NewApp();
  Call a;
  Call b;
  ASSERT_NO_FATAL_FAILURE(TwoCallsOf(app, &a, &b));
  // One valid entry of 9 bytes. The first row appends a zero byte, and 10 is not a multiple of 9;
  // the answer still lists the participant, with 0x2007 as its Info.
  const Bytes entry = S(Join({Le32(b.address), Le32(3)}));
  struct Case {
    const char* name;
    uint32_t address;
    Bytes parameter;
    uint16_t info;
    uint16_t liInfo;  // 0xFFFF: the answer carries an SS info word only
    std::vector<std::pair<uint32_t, uint16_t>> entries;
  };
  // A disconnect has to name at least one participant, in entries of 5 bytes, so both the empty
  // list and the one of 7 bytes are refused.
  const Case cases[] = {
      {"connect list of 10 bytes",
       a.address,
       Service(1, Join({Le32(3), S(Join({entry, Bytes{0}}))})),
       kInfoIllegalParameter,
       kInfoIllegalParameter,
       {{b.address, kInfoIllegalParameter}}},
      {"connect without the list", a.address, Service(1, Le32(3)), kInfoIllegalParameter, kInfoIllegalParameter, {}},
      {"connect to no PLCI",
       (a.address & 0xFF) | 0x7700,
       LiConnect(3, {{b.address, 3}}),
       kInfoIllegalIdentifier,
       0xFFFF,
       {}},
      {"disconnect of 7 bytes",
       a.address,
       Service(2, Bytes{6, 1, 2, 3, 4, 5, 6}),
       kInfoIllegalParameter,
       kInfoIllegalParameter,
       {}},
      {"disconnect empty", a.address, Service(2), kInfoIllegalParameter, kInfoIllegalParameter, {}},
      {"disconnect of no PLCI",
       (a.address & 0xFF) | 0x7700,
       LiDisconnect({b.address}),
       kInfoIllegalIdentifier,
       0xFFFF,
       {}},
      {"no service parameter", a.address, Le16(1), kInfoIllegalParameter, 0, {}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const Conf conf = Request(app, t.address, 5, t.parameter);
    EXPECT_EQ(conf.info, t.info);
    // ServiceInfo gives 0xFFFF when fewer than five bytes of parameter came back, which is what
    // the rows without a PLCI expect. The row without a service parameter does get those bytes,
    // with 0 in them.
    EXPECT_EQ(ServiceInfo(conf), t.liInfo);
    EXPECT_EQ(LiEntries(conf), t.entries);
    EXPECT_TRUE(LiInds(indications_).empty());
    EXPECT_EQ(a.channel->Partners(), 0u);
    EXPECT_EQ(b.channel->Partners(), 0u);
  }
}

TEST_F(CapiExtTest, InterconnectDisconnectTakesTheWrappedList) {
  Application20* app = NewApp();
  Call a;
  Call b;
  ASSERT_NO_FATAL_FAILURE(TwoCallsOf(app, &a, &b));
  EXPECT_EQ(Request(app, a.address, 5, LiConnect(3, {{b.address, 3}})).info, 0);
  // Service() adds the outer struct, so its contents are 5, 4 and the PLCI, where LiDisconnect
  // sends 4 and the PLCI. Both forms have to separate the calls.
  const Conf cut = Request(app, a.address, 5, Service(2, S(S(Le32(b.address)))));
  EXPECT_EQ(cut.info, 0);
  EXPECT_EQ(LiEntries(cut), (std::vector<std::pair<uint32_t, uint16_t>>{{b.address, 0}}));
  EXPECT_FALSE(app->Interconnected(a.plci->GetPlciAddress(), b.plci->GetPlciAddress()));
}

TEST_F(CapiExtTest, InterconnectSupportedServices) {
  Application20* app = NewApp();
  Call a = NewCallOf(app);
  ASSERT_NE(a.plci, nullptr);
  const Conf conf = Request(app, a.address, 5, Service(0));
  EXPECT_EQ(conf.info, 0);
  // The 22 bytes are the Info word and five dwords: 2 + 5 * 4.
  EXPECT_EQ(conf.parameter,
            Join({Le16(0), Bytes{22}, Le16(0), Le32(0x1FF), Le32(1024), Le32(1024), Le32(1024), Le32(1024)}));
}

// Hostile requests of every selector: structs that run past the message or
// past their parent, lists of the wrong size. Each gets exactly one answer
// with the coding Info and touches neither channel.
TEST_F(CapiExtTest, HostileFacilityRequestsAsTable) {
  Application20* app = NewApp();
  Call a;
  Call b;
  ASSERT_NO_FATAL_FAILURE(TwoCallsOf(app, &a, &b));
  const uint16_t id = app->ApplId();
  // Puts the given bytes behind the selector as they are, without a length byte of its own. The
  // total length in the header stays right, so only the struct lengths inside are wrong.
  auto raw = [&](uint16_t selector, const Bytes& tail) {
    return CapiMsg(id, kFacilityReq, 7, Join({Le32(a.address), Le16(selector), tail}));
  };
  struct Case {
    const char* name;
    Bytes message;
    uint16_t info;
  };
  // Bytes{9, 3, 0} claims nine bytes and holds two. 0xFF announces a two-byte length of which one
  // byte is there. The nested rows keep the outer lengths right and break an inner one, so each
  // level needs its own check against its parent. The lists of 5 and 6 bytes match no whole number
  // of entries of 9 and 5.
  const Case cases[] = {
      {"facility struct past the end", raw(1, Bytes{9, 3, 0}), kInfoIllegalParameter},
      {"long struct cut in its length", raw(8, Bytes{0xFF, 0x10}), kInfoIllegalParameter},
      {"no facility parameter", raw(5, {}), kInfoIllegalParameter},
      {"function word cut", raw(1, Bytes{1, 3}), kInfoIllegalParameter},
      {"digits struct past the facility struct", raw(1, S(Join({Le16(3), Le16(0), Le16(0), Bytes{40, '1'}}))),
       kInfoIllegalParameter},
      {"service struct past the facility struct", raw(8, S(Join({Le16(1), Bytes{30, 6, 0}}))), kInfoIllegalParameter},
      {"LI list inside past the service struct", raw(5, S(Join({Le16(1), S(Join({Le32(3), Bytes{18}, Le32(1)}))}))),
       kInfoIllegalParameter},
      {"LI list of 5 bytes", raw(5, S(Join({Le16(1), S(Join({Le32(3), S(Bytes(5, 1))}))}))), kInfoIllegalParameter},
      {"LI disconnect of 6 bytes", raw(5, S(Join({Le16(2), S(Bytes(6, 1))}))), kInfoIllegalParameter},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(Put(app, t.message), 0);
    const std::vector<Fetched> confs = WithCommand(FetchAll(app), kFacilityConf);
    ASSERT_EQ(confs.size(), 1u);
    EXPECT_EQ(confs[0].Word(12), t.info);
    // Checked after every row, so a service that started before its parameters were fully checked
    // is caught at the row that caused it.
    EXPECT_TRUE(Untouched(a) && Untouched(b));
  }
}

// ---------------------------------------------------------------------------
// Manufacturer messages

constexpr uint32_t kHlv = 0x00564C48;
// The id is sent low byte first, so this value goes out as 4E 44 4D 43, the letters NDMC.
constexpr uint32_t kNdmc = 0x434D444E;
constexpr uint32_t kAvm = 0x214D5641;
constexpr uint16_t kManufacturerReq = 0x80FF;
constexpr uint16_t kManufacturerInd = 0x82FF;
constexpr uint16_t kManufacturerResp = 0x83FF;

Bytes ManufacturerReq(uint16_t applId, uint32_t address, uint32_t id, uint16_t function, const Bytes& data) {
  return CapiMsg(applId, kManufacturerReq, 9, Join({Le32(address), Le32(id), Le16(function), S(data)}));
}
// Class and function are dwords here, where the other ids have one function word, so the data
// struct starts at offset 24 and not at 18.
Bytes AvmReq(uint16_t applId, uint32_t address, uint32_t avmClass, uint32_t function, const Bytes& data) {
  return CapiMsg(applId, kManufacturerReq, 9,
                 Join({Le32(address), Le32(kAvm), Le32(avmClass), Le32(function), S(data)}));
}

// MANUFACTURER_CONF {address, id, Info, function, struct}.
struct MfrConf {
  uint32_t address = 0, id = 0;
  uint16_t info = 0, function = 0;
  Bytes data;
};
MfrConf ReadMfrConf(const Fetched& f) {
  MfrConf c;
  if (f.bytes.size() < 19) return c;
  c.address = f.Address();
  // Offsets in the confirmation: id 12, Info 16, function 18, struct length 20 and contents from
  // 21.
  c.id = f.Dword(12);
  c.info = f.Word(16);
  c.function = f.Word(18);
  // The struct may be missing. One that runs past the end of the message leaves data empty.
  if (f.bytes.size() > 20) {
    const size_t length = f.bytes[20];
    if (21 + length <= f.bytes.size()) c.data.assign(f.bytes.begin() + 21, f.bytes.begin() + 21 + long(length));
  }
  return c;
}

class ManufacturerTest : public CapiExtTest {
 protected:
  // Every message the request brought, confirmations first.
  std::vector<Fetched> Send(Application20* app, const Bytes& message) {
    EXPECT_EQ(Put(app, message), 0);
    // Some answers and events are made by the worker, so it has to be idle before the queue is
    // read.
    RunWorkerUntilIdle();
    return FetchAll(app);
  }
  // The struct of the one "AVM!" confirmation {address, id, struct}.
  Bytes AvmConfirm(Application20* app, const Bytes& message) {
    const std::vector<Fetched> confs = WithCommand(Send(app, message), kManufacturerConf);
    EXPECT_EQ(confs.size(), 1u);
    if (confs.empty() || confs[0].bytes.size() < 17) return {};
    const Bytes& b = confs[0].bytes;
    // This confirmation has neither Info nor function word: the struct follows the id at offset 16
    // and must fill the rest of the message exactly.
    EXPECT_EQ(size_t(b[16]) + 17, b.size());
    return Bytes(b.begin() + 17, b.end());
  }
  // The one confirmation of a request (none: info 0xFFFF).
  MfrConf Confirm(Application20* app, const Bytes& message) {
    const std::vector<Fetched> confs = WithCommand(Send(app, message), kManufacturerConf);
    // None is allowed, since several requests go unanswered. Two or more would be a failure.
    EXPECT_LE(confs.size(), 1u);
    if (confs.empty()) {
      MfrConf none;
      // 0xFFFF is the value of kNoAnswer and stands for silence. A default MfrConf would have Info
      // 0 and read as success.
      none.info = 0xFFFF;
      return none;
    }
    return ReadMfrConf(confs[0]);
  }
};

constexpr uint16_t kNoAnswer = 0xFFFF;

TEST_F(ManufacturerTest, RoutingAsTable) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  const uint16_t id = app->ApplId();
  struct Case {
    const char* name;
    Bytes message;
    uint16_t info;
  };
  // Silence and refusal are different results. An HLV request gets a confirmation even when it is
  // cut short, while a cut "AVM!" request, another class or function of it, an unknown id and any
  // response get none. c.address | 0x10000 sets the upper word and so names an NCCI of an existing
  // PLCI.
  const Case cases[] = {
      {"HLV without its struct", CapiMsg(id, kManufacturerReq, 9, Join({Le32(1), Le32(kHlv), Le16(18)})),
       kInfoIllegalParameter},
      {"HLV struct past the end", CapiMsg(id, kManufacturerReq, 9, Join({Le32(1), Le32(kHlv), Le16(18), Bytes{9, 1}})),
       kInfoIllegalParameter},
      {"HLV to a PLCI that is not there", ManufacturerReq(id, (c.address & 0xFF) | 0x7700, kHlv, 18, {}),
       kInfoIllegalIdentifier},
      {"HLV to an NCCI that is not there", ManufacturerReq(id, c.address | 0x10000, kHlv, 18, {}),
       kInfoIllegalIdentifier},
      {"HLV to a controller that is not there", ManufacturerReq(id, 9, kHlv, 18, Join({Le16(1), Le16(0)})),
       kInfoIllegalIdentifier},
      {"HLV 18 needs a controller", ManufacturerReq(id, 0, kHlv, 18, Join({Le16(1), Le16(0)})), kInfoIllegalParameter},
      {"HLV 25 at address 0", ManufacturerReq(id, 0, kHlv, 25, Le16(1)), 0},
      {"HLV function not served", ManufacturerReq(id, 1, kHlv, 99, {}), 0x300B},
      {"HLV 18 with data cut short", ManufacturerReq(id, 1, kHlv, 18, Le16(1)), kInfoIllegalParameter},
      {"HLV 18 sub-function 9", ManufacturerReq(id, 1, kHlv, 18, Join({Le16(9), Le16(0)})), kInfoIllegalParameter},
      {"levels: the line's own Info", ManufacturerReq(id, 1, kHlv, 18, Join({Le16(1), Le16(5)})), 0x300B},
      {"tone string: the line's own Info", ManufacturerReq(id, 1, kHlv, 19, Join({Le16(0), Le16(0), S({1, 2})})),
       0x300B},
      {"NDMC at address 0", ManufacturerReq(id, 0, kNdmc, 0x101, Le32(8)), kNoAnswer},
      {"NDMC to no PLCI", ManufacturerReq(id, (c.address & 0xFF) | 0x7700, kNdmc, 0x101, Le32(8)),
       kInfoIllegalIdentifier},
      {"another id", ManufacturerReq(id, 1, 0x12345678, 1, {}), kNoAnswer},
      {"AVM! class 1", AvmReq(id, 1, 1, 1, {}), kNoAnswer},
      {"AVM! function 2", AvmReq(id, 1, 0, 2, {}), kNoAnswer},
      {"HLV response: no answer",
       CapiMsg(id, kManufacturerResp, 9, Join({Le32(1), Le32(kHlv), Le16(20), S(Join({Le16(4), S({})}))})), kNoAnswer},
      {"response cut short", CapiMsg(id, kManufacturerResp, 9, Join({Le32(1), Le32(kHlv)})), kNoAnswer},
      {"response to a PLCI", CapiMsg(id, kManufacturerResp, 9, Join({Le32(c.address), Le32(kHlv), Le16(20), S({})})),
       kNoAnswer},
      {"AVM! cut short", CapiMsg(id, kManufacturerReq, 9, Join({Le32(1), Le32(kAvm), Le32(0)})), kNoAnswer},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(Confirm(app, t.message).info, t.info);
  }
  // The one row that leaves a trace, function 25 at address 0 with value 1.
  EXPECT_EQ(app->LineEventFlag(), 1u) << "function 25 set the flag";
}

// The powers that reach the whole line: served to a privileged application,
// refused with 0x300B to any other, which changes nothing.
TEST_F(ManufacturerTest, LineWidePowersOnlyForPrivilegedApplications) {
  Application20* privileged = NewApp();
  Application20* other = NewApp();
  // A newly registered application is privileged; the flag takes the right away.
  other->SetOptionFlags(kAppFlagUnprivileged);
  ASSERT_TRUE(privileged->Privileged());
  ASSERT_FALSE(other->Privileged());
  struct Case {
    const char* name;
    uint16_t function;
    Bytes data;
  };
  const Case cases[] = {
      {"raw D-channel frame", 17, Join({Le16(2), Le16(0), S({0x02, 0x01, 0x03})})},
      {"board command", 20, Join({Le16(4), S({})})},
      {"manufacturer data", 21, Join({Le16(2), Le16(0), S({1, 2, 3})})},
      {"crossbar", 22, Join({Le16(1), Bytes{1, 2}})},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Both applications send the same function and data to the same line, so the privilege is the
    // only difference between the two answers.
    EXPECT_EQ(Confirm(other, ManufacturerReq(other->ApplId(), 1, kHlv, t.function, t.data)).info, 0x300B);
    // The virtual test line serves none of them; its answer is never the
    // refusal of the privilege, which is what this row checks.
    const MfrConf served = Confirm(privileged, ManufacturerReq(privileged->ApplId(), 1, kHlv, t.function, t.data));
    EXPECT_NE(served.info, kNoAnswer);
    // For the board command only some answer is required; the other three must report Info 0.
    if (t.function != 20) {
      EXPECT_EQ(served.info, 0);
    }
  }
  // The monitor: the unprivileged application is told it watches nothing.
  const Bytes refused = AvmConfirm(other, AvmReq(other->ApplId(), 1, 0, 1, {0x80, 0x0C, 0x11, 0x22}));
  // The struct has the form of the successful answer, function 1 and two words, with zeros in both
  // words. That is how the application learns that nothing is watched.
  EXPECT_EQ(refused, Join({Le32(0), Le32(1), Bytes{4}, Le16(0), Le16(0)}));
  ListenInfo* listen = other->FindListenInfo(line1);
  // Both outcomes are right: no listen record at all, or one without D-channel access.
  EXPECT_TRUE(listen == nullptr || listen->dChannelAccess == 0);
  const Bytes watched = AvmConfirm(privileged, AvmReq(privileged->ApplId(), 1, 0, 1, {0x80, 0x0C, 0x11, 0x22}));
  // The request bytes 80 0C 11 22 come back as the words 0x0C80 and 0x2211, low byte first. The
  // first of them is also stored in the listen record.
  EXPECT_EQ(watched, Join({Le32(0), Le32(1), Bytes{4}, Le16(0x0C80), Le16(0x2211)}));
  ASSERT_NE(privileged->FindListenInfo(line1), nullptr);
  EXPECT_EQ(privileged->FindListenInfo(line1)->dChannelAccess, 0x0C80u);
}

TEST_F(ManufacturerTest, MonitorStructAboveEightBytesIsCut) {
  Application20* app = NewApp();
  // 14 bytes. The answer must hold the first two words only, 0x0C80 and 0x0201, as if the struct
  // had ended in time.
  Bytes data = {0x80, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(AvmConfirm(app, AvmReq(app->ApplId(), 1, 0, 1, data)),
            Join({Le32(0), Le32(1), Bytes{4}, Le16(0x0C80), Le16(0x0201)}));
}

TEST_F(ManufacturerTest, LineStatusOnRequestAndAsEvent) {
  Application20* app = NewApp();
  const MfrConf status = Confirm(app, ManufacturerReq(app->ApplId(), 1, kHlv, 23, {}));
  EXPECT_EQ(status.info, 0);
  EXPECT_EQ(status.data.size(), 16u);
  // Value 1 subscribes to the status and also brings the present one at once. The confirmation has
  // to be queued before it, or the application would get an event it does not yet expect.
  const std::vector<Fetched> all = Send(app, ManufacturerReq(app->ApplId(), 1, kHlv, 24, Le16(1)));
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].Command(), kManufacturerConf);
  EXPECT_EQ(ReadMfrConf(all[0]).info, 0);
  EXPECT_EQ(all[1].Command(), kManufacturerInd) << "the status follows the answer";
  EXPECT_EQ(all[1].Dword(12), kHlv);
  EXPECT_EQ(all[1].Word(16), 24);
  // Switched off, the status comes no more.
  EXPECT_EQ(Confirm(app, ManufacturerReq(app->ApplId(), 1, kHlv, 24, Le16(0))).info, 0);
  // Raises the status event by hand; with the subscription off it must not reach the queue.
  line1->UpdateLineStatus(0);
  RunWorkerUntilIdle();
  EXPECT_TRUE(WithCommand(FetchAll(app), kManufacturerInd).empty());
}

TEST_F(ManufacturerTest, NdmcReportsAsTable) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  struct Case {
    const char* name;
    uint16_t function;
    Bytes data;
    uint16_t info;
    Bytes answer;
    // The rows share one call, so each starts with the flags the row before left: a refused
    // request has to keep 8, and the last row clears it.
    uint32_t flags;
  };
  // The answer holds the value asked for and then 8, which stays 8 even when the flags are
  // cleared, so it is not the current state. 9 contains 8 and is still refused as a whole instead
  // of being reduced to the known bit. A missing dword is answered as 0 but does not clear the
  // flags.
  const Case cases[] = {
      {"8 sets the flag", 0x101, Le32(8), 0, Join({Le32(8), Le32(8)}), 8},
      {"9 is refused and keeps it", 0x101, Le32(9), kInfoIllegalParameter, Join({Le32(9), Le32(8)}), 8},
      {"without the dword", 0x101, Le16(0), kInfoIllegalParameter, Join({Le32(0), Le32(8)}), 8},
      {"other function", 0x102, Le32(0), 0x300B, {}, 8},
      {"0 clears it", 0x101, Le32(0), 0, Join({Le32(0), Le32(8)}), 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const MfrConf conf = Confirm(app, ManufacturerReq(app->ApplId(), c.address, kNdmc, t.function, t.data));
    EXPECT_EQ(conf.address, c.address);
    EXPECT_EQ(conf.id, kNdmc);
    EXPECT_EQ(conf.info, t.info);
    EXPECT_EQ(conf.data, t.answer);
    EXPECT_EQ(c.plci->ndmcFlags, t.flags);
  }
}

TEST_F(ManufacturerTest, NdmcFramesComeBitReversedWhileSwitchedOn) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  const uint8_t frame[] = {0x01, 0x80, 0xF0};
  // The same frame is sent before and after the switch, so the flag alone decides whether it is
  // reported.
  c.plci->NdmcDataInd(0x1234, frame, sizeof frame);
  EXPECT_TRUE(FetchAll(app).empty()) << "not switched on";
  Confirm(app, ManufacturerReq(app->ApplId(), c.address, kNdmc, 0x101, Le32(8)));
  c.plci->NdmcDataInd(0x1234, frame, sizeof frame);
  const std::vector<Fetched> inds = WithCommand(FetchAll(app), kManufacturerInd);
  ASSERT_EQ(inds.size(), 1u);
  EXPECT_EQ(inds[0].Address(), c.address);
  EXPECT_EQ(inds[0].Dword(12), kNdmc);
  EXPECT_EQ(inds[0].Word(16), 0x101);
  EXPECT_EQ(inds[0].Params().size(), 4u + 4 + 2 + 1 + 2 + 3);
  // The struct has 5 bytes: the word 0x1234 low byte first and unreversed, then the frame with the
  // bits of each byte mirrored, so 0x01 becomes 0x80, 0x80 becomes 0x01 and 0xF0 becomes 0x0F.
  EXPECT_EQ(Bytes(inds[0].bytes.begin() + 18, inds[0].bytes.end()), (Bytes{5, 0x34, 0x12, 0x80, 0x01, 0x0F}));
}

TEST_F(ManufacturerTest, LayerThreeMonitor) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  const uint8_t message[] = {0x08, 0x01, 0x81, 0x45};
  c.plci->L3MessageInd(message, sizeof message);
  EXPECT_TRUE(FetchAll(app).empty()) << "monitor off";
  // The first word chooses the sub-function and the second the state. Sub-function 1 with 1
  // switches the monitor on; sub-function 5 is refused below.
  EXPECT_EQ(Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 17, Join({Le16(1), Le16(1), S({})}))).info, 0);
  EXPECT_EQ(c.plci->monitor, 1);
  c.plci->L3MessageInd(message, sizeof message);
  std::vector<Fetched> inds = WithCommand(FetchAll(app), kManufacturerInd);
  ASSERT_EQ(inds.size(), 1u);
  EXPECT_EQ(inds[0].Word(16), 17);
  // The layer 3 message is passed on byte for byte, without the bit reversal of the NDMC frames.
  EXPECT_EQ(Bytes(inds[0].bytes.begin() + 18, inds[0].bytes.end()), (Bytes{4, 0x08, 0x01, 0x81, 0x45}));
  EXPECT_EQ(Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 17, Join({Le16(5), Le16(0), S({})}))).info,
            kInfoIllegalParameter);
  // Once the call is down (state 11) nothing is reported.
  RefPtr<PLCI20> hold(c.plci);
  // The reference in hold is needed from here on: the end of the call may release the
  // application's own, and the state and the monitor are still read through c.plci.
  c.call->EndForAll(0x3490);
  RunWorkerUntilIdle();
  // Throws away the messages of the clearing, so that the last check sees only what L3MessageInd
  // adds.
  FetchAll(app);
  ASSERT_EQ(c.plci->State(), PLCI20::kFinal);
  c.plci->L3MessageInd(message, sizeof message);
  EXPECT_TRUE(WithCommand(FetchAll(app), kManufacturerInd).empty());
}

TEST_F(ManufacturerTest, ChannelFacilityAnswersAsTable) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  // The answers below hold for an offered call only, so the state is made sure of first.
  ASSERT_EQ(c.plci->State(), PLCI20::kOffered);
  // Offered, without early B3: word 2 and the channel untouched.
  MfrConf conf = Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 18, Join({Le16(4), Le16(0)})));
  EXPECT_EQ(conf.info, 0);
  EXPECT_EQ(conf.data, Le16(2));
  conf = Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 18, Join({Le16(5), Le16(1)})));
  EXPECT_EQ(conf.info, 0);
  // Sub-function 5 needs its second word; the same request with the value present was accepted
  // just before.
  conf = Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 18, Le16(5)));
  EXPECT_EQ(conf.info, kInfoIllegalParameter);
  conf = Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 77, {}));
  EXPECT_EQ(conf.info, 0x300B);
}

// HLV 23 goes to the call's channel, which answers itself from the
// request's first twenty bytes. A request that ends before them (an empty
// data struct) reaches the channel padded with zeros: the word it echoes
// is 0, never a byte from behind the message.
TEST_F(ManufacturerTest, ChannelRequestShorterThanWhatTheChannelReadsIsPadded) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  Bytes request = ManufacturerReq(app->ApplId(), c.address, kHlv, 23, {});
  // 8 header bytes, address 4, id 4, function 2 and the length byte 0 of the empty struct: one
  // byte less than the twenty the channel reads.
  ASSERT_EQ(request.size(), 19u);
  request.push_back(0xEE);  // behind the message
  // The span ends after 19 bytes while the vector goes on with 0xEE. Reading index 19 of the
  // buffer would thus give a visible wrong value instead of a chance zero.
  EXPECT_EQ(app->PutMessage(std::span<const uint8_t>(request.data(), 19)), 0);
  RunWorkerUntilIdle();
  const std::vector<Fetched> confs = WithCommand(FetchAll(app), kManufacturerConf);
  ASSERT_EQ(confs.size(), 1u);
  const MfrConf conf = ReadMfrConf(confs[0]);
  EXPECT_EQ(conf.address, c.address);
  EXPECT_EQ(conf.info, kInfoIllegalParameter) << "the channel's own answer";
  EXPECT_EQ(conf.function, 0);
}

// The switching cadence runs on the settable clock: steps 50 and 100 give
// the hook 1 at once, 0 after 500 ms, 1 again 1,000 ms later.
TEST_F(ManufacturerTest, CadenceOnTheClock) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  // The expected times are relative to this reading, since the clock's value depends on what ran
  // before.
  const uint64_t start = GetTickMs64();
  EXPECT_EQ(
      Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 19, Join({Le16(1), Le16(0), S({50, 100})}))).info,
      0);
  // Each step stops 1 ms short and then moves that last millisecond, so a change that comes early
  // is recorded at 499 or 1499 and fails the comparison. Steps count in units of 10 ms: 50 is 500
  // ms and 100 is 1000 ms.
  AdvanceClockAndRun(499);
  AdvanceClockAndRun(1);
  AdvanceClockAndRun(999);
  AdvanceClockAndRun(1);
  ASSERT_EQ(c.channel->hook.size(), 3u);
  const std::vector<std::pair<uint64_t, uint32_t>> expected = {{start, 1}, {start + 500, 0}, {start + 1500, 1}};
  EXPECT_EQ(c.channel->hook, expected);
  // The empty cadence stops it.
  EXPECT_EQ(Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 19, Join({Le16(0), Le16(0), S({})}))).info, 0);
  // Drops the three recorded values, so the list stays empty only if the cadence has really
  // stopped. The 5000 ms that follow cover more than three rounds of 1500 ms.
  c.channel->hook.clear();
  AdvanceClockAndRun(5000);
  EXPECT_TRUE(c.channel->hook.empty());
}

TEST_F(ManufacturerTest, CadenceChecksAsTable) {
  Application20* app = NewApp();
  Call c = NewCallOf(app);
  ASSERT_NE(c.plci, nullptr);
  struct Case {
    const char* name;
    Bytes data;
  };
  // The struct row claims four steps and holds one. 39 steps are one too many, as the request with
  // 38 after the loop is taken. A cadence needs at least one step that is not zero.
  const Case cases[] = {
      {"no struct at all", {}},
      {"words only", Join({Le16(1), Le16(0)})},
      {"steps struct past its end", Join({Le16(1), Le16(0), Bytes{4, 10}})},
      {"39 steps", Join({Le16(1), Le16(0), S(Bytes(39, 10))})},
      {"only zero steps", Join({Le16(1), Le16(0), S({0, 0, 0})})},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 19, t.data)).info, kInfoIllegalParameter);
    // A running cadence calls the hook at once and again at each step, so a second on the clock
    // would show one that was started in spite of the refusal.
    AdvanceClockAndRun(1000);
    EXPECT_TRUE(c.channel->hook.empty());
  }
  // The round brackets in Bytes(38, 1) make 38 bytes of value 1; curly ones would make the two
  // bytes 38 and 1.
  EXPECT_EQ(
      Confirm(app, ManufacturerReq(app->ApplId(), c.address, kHlv, 19, Join({Le16(1), Le16(0), S(Bytes(38, 1))}))).info,
      0)
      << "38 steps fit";
}

// ---------------------------------------------------------------------------
// libcapi20, an independent codec, reads what we build into the same fields.

TEST_F(ManufacturerTest, LibCapi20ReadsOurMessages) {
  Application20* app = NewApp();
  Call a;
  Call b;
  ASSERT_NO_FATAL_FAILURE(TwoCallsOf(app, &a, &b));
  const uint16_t id = app->ApplId();

  // FACILITY_CONF of selector 1.
  ASSERT_EQ(Put(app, FacilityReq(id, 0x21, a.address, 1, Dtmf(1))), 0);
  // Fetch takes one message at a time, so the checks below also fix the order of the queue.
  _cmsg c = Decode(Fetch(app));
  EXPECT_EQ(c.Command, 0x80);
  EXPECT_EQ(c.Subcommand, 0x81);
  EXPECT_EQ(c.Messagenumber, 0x21);
  EXPECT_EQ(c.adr.adrPLCI, a.address);
  EXPECT_EQ(c.Info, 0);
  EXPECT_EQ(c.FacilitySelector, 1);
  EXPECT_EQ(StructBytes(c.FacilityConfirmationParameter), Le16(0));

  // FACILITY_CONF of selector 8 and of selector 5, then the two FACILITY_INDs.
  ASSERT_EQ(Put(app, FacilityReq(id, 0x22, a.address, 8, Service(0))), 0);
  c = Decode(Fetch(app));
  EXPECT_EQ(c.FacilitySelector, 8);
  EXPECT_EQ(StructBytes(c.FacilityConfirmationParameter),
            Join({Le16(0), Bytes{8}, Le16(0), Le16(15), Le16(64), Le16(256)}));
  ASSERT_EQ(Put(app, FacilityReq(id, 0x23, a.address, 5, LiConnect(3, {{b.address, 3}}))), 0);
  c = Decode(Fetch(app));
  EXPECT_EQ(c.FacilitySelector, 5);
  // The parameter expected next has 10 bytes behind function 1: Info word 2, list length 1, and
  // one entry of 7 bytes made of length 6, PLCI and Info.
  EXPECT_EQ(c.Info, 0);
  EXPECT_EQ(StructBytes(c.FacilityConfirmationParameter),
            Join({Le16(1), Bytes{10}, Le16(0), Bytes{7, 6}, Le32(b.address), Le16(0)}));
  // The first of the two indications, the one for the PLCI that asked. The second is dropped by
  // FetchAll further down.
  c = Decode(Fetch(app));
  EXPECT_EQ(c.Command, 0x80);
  EXPECT_EQ(c.Subcommand, 0x82);
  EXPECT_EQ(c.adr.adrPLCI, a.address);
  EXPECT_EQ(c.FacilitySelector, 5);
  EXPECT_EQ(StructBytes(c.FacilityIndicationParameter), Join({Le16(1), Bytes{4}, Le32(b.address)}));
  FetchAll(app);

  // "AVM!" MANUFACTURER_IND of a received D-channel frame: class, function, data.
  app->SetListen(0x10, line1, 0, 0, false, 0, 0, 0x0C80);
  const uint8_t frame[] = {0x02, 0x01, 0x01, 0x01};
  RefPtr<Packet> packet(MakePacket(nullptr, frame, sizeof frame));
  ASSERT_NE(packet, nullptr);
  // The value 0x0480 is put before the frame, low byte first, so the data struct starts with 0x80
  // 0x04 and the four frame bytes follow unchanged.
  app->DChannelRxInd(line1, 0x0480, 0x0C80, packet.get());
  c = Decode(Fetch(app));
  EXPECT_EQ(c.Command, 0xFF);
  EXPECT_EQ(c.Subcommand, 0x82);
  EXPECT_EQ(c.adr.adrController, 1u);
  EXPECT_EQ(c.ManuID, kAvm);
  EXPECT_EQ(c.Class, 0u);
  EXPECT_EQ(c.Function, 1u);
  EXPECT_EQ(StructBytes(c.ManuData), (Bytes{0x80, 0x04, 0x02, 0x01, 0x01, 0x01}));
}

}  // namespace
}  // namespace morvane
