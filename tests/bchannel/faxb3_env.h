// Fax over CAPI between two applications on the two lines of a loopback
// adapter: B1 4, B2 4 and B3 4 or 5 on the B channel of the same position
// on both lines; the caller places the B3 connection, the callee's link
// comes up by itself and offers it. SFF documents are made from pages here
// (each line's modified Huffman code, first bit in bit 0) and read back into
// pages, and a station plays the application: it sends its document in
// DATA_B3_REQ blocks within its window, answers every indication and keeps
// what it got.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvane/bchannel/b3fax.h"
#include "tests/bchannel/faxb3_sff.h"
#include "tests/capi/loopback_data_env.h"

namespace morvane::faxb3test {

using namespace capitest;

inline constexpr uint16_t kB1Fax = 4;
inline constexpr uint16_t kB2Fax = 4;
inline constexpr uint16_t kManufacturerInd20 = 0x82FF;

// ---------------------------------------------------------------------------
// The fax NCPI as reported

struct FaxNcpi {
  uint16_t rate = 0;
  uint16_t options = 0;
  uint16_t format = 0xFFFF;
  uint16_t pages = 0;
  std::string id;
};

inline std::optional<FaxNcpi> ReadNcpi(const Bytes& m, size_t offset) {
  if (offset >= m.size()) return std::nullopt;
  const size_t length = m[offset];
  if (length < 9 || offset + 1 + length > m.size()) return std::nullopt;
  const uint8_t* p = m.data() + offset + 1;
  FaxNcpi n{uint16_t(p[0] | p[1] << 8), uint16_t(p[2] | p[3] << 8), uint16_t(p[4] | p[5] << 8),
            uint16_t(p[6] | p[7] << 8), {}};
  if (9 + size_t(p[8]) > length) return std::nullopt;
  n.id.assign(reinterpret_cast<const char*>(p + 9), p[8]);
  return n;
}

// The B protocol of a fax call: B1 4 with its maximum rate, B2 4, B3 4 or
// 5 with options, format 0, the station identity and the header text.
inline Bytes FaxProtocol(uint16_t b3, uint16_t maxRate, uint16_t options, const std::string& id,
                         const std::string& header, int globalOperation = -1) {
  const Bytes b1 = Join({Le16(maxRate), Le16(0), Le16(0), Le16(0)});
  const Bytes b3Config = Join({Le16(options), Le16(0), S(Bytes(id.begin(), id.end())),
                               S(Bytes(header.begin(), header.end()))});
  Bytes contents = Join({Le16(kB1Fax), Le16(kB2Fax), Le16(b3), S(b1), Empty(), S(b3Config)});
  if (globalOperation >= 0) contents = Join({contents, S(Le16(uint32_t(globalOperation)))});
  return S(contents);
}

// ---------------------------------------------------------------------------
// What every application does with the B3 connection's messages: it notes
// its NCCI, accepts an offer (when `accept`), and answers
// CONNECT_B3_ACTIVE_IND and DISCONNECT_B3_IND.
inline void AnswerB3(Application20* app, const Fetched& f, uint32_t* ncci, bool accept = true) {
  switch (f.Command()) {
    case kConnectB3Conf:
      if (f.Word(12) == 0) *ncci = f.Address();
      break;
    case kConnectB3Ind:
      *ncci = f.Address();
      if (accept) Put(app, ConnectB3Resp(app->ApplId(), f.Number(), *ncci, 0));
      break;
    case kConnectB3ActiveInd:
      *ncci = f.Address();
      Put(app, AddressOnly(app->ApplId(), kConnectB3ActiveResp, f.Number(), f.Address()));
      break;
    case kDisconnectB3Ind:
      Put(app, AddressOnly(app->ApplId(), kDisconnectB3Resp, f.Number(), f.Address()));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// One application's end of a fax connection

class FaxStation {
 public:
  FaxStation(Application20* app, std::vector<uint8_t> document, uint16_t blockLength = 2048, uint16_t window = 7)
      : app_(app), document_(std::move(document)), blockLength_(blockLength), window_(window) {}

  // Accept an offered connection (CONNECT_B3_IND) at once.
  bool acceptOffer = true;

  void Attach(uint32_t ncci) { ncci_ = ncci; }
  uint32_t Ncci() const { return ncci_; }

  void Step() {
    for (const Fetched& f : FetchAll(app_)) Handle(f);
    Send();
  }

  bool Ended() const { return disconnected_; }
  uint16_t Reason() const { return reason_; }
  const std::optional<FaxNcpi>& ActiveNcpi() const { return active_; }
  const std::optional<FaxNcpi>& OfferNcpi() const { return offer_; }
  const std::optional<FaxNcpi>& EndNcpi() const { return end_; }
  const std::vector<uint8_t>& Received() const { return received_; }
  size_t Sent() const { return sent_; }
  size_t Outstanding() const { return outstanding_.size(); }
  const std::map<uint16_t, uint16_t>& ConfirmInfos() const { return infos_; }
  uint32_t Confirmations() const { return confirmations_; }
  uint32_t ActiveIndications() const { return activeCount_; }
  const std::vector<uint16_t>& Seen() const { return seen_; }
  const std::vector<Bytes>& Ndmc() const { return ndmc_; }

 private:
  void Handle(const Fetched& f) {
    seen_.push_back(f.Command());
    AnswerB3(app_, f, &ncci_, acceptOffer);
    switch (f.Command()) {
      case kConnectB3Ind:
        offer_ = ReadNcpi(f.bytes, 12);
        break;
      case kConnectB3ActiveInd:
        active_ = ReadNcpi(f.bytes, 12);
        ++activeCount_;
        canSend_ = true;
        break;
      case kDataB3Conf: {
        ++confirmations_;
        const uint16_t handle = f.Word(12);
        EXPECT_EQ(outstanding_.erase(handle), 1u) << "DATA_B3_CONF for handle " << handle << " not outstanding";
        infos_[handle] = f.Word(14);
        break;
      }
      case kDataB3Ind: {
        const DataInd ind = ReadDataInd(f);
        received_.insert(received_.end(), ind.data, ind.data + ind.length);
        Put(app_, DataB3Resp(app_->ApplId(), f.Number(), f.Address(), ind.handle));
        break;
      }
      case kDisconnectB3Ind:
        disconnected_ = true;
        reason_ = f.Word(12);
        end_ = ReadNcpi(f.bytes, 14);
        break;
      case kManufacturerInd20:
        ndmc_.push_back(f.bytes);
        break;
      default:
        break;
    }
  }

  void Send() {
    if (!ncci_ || disconnected_ || !canSend_) return;
    while (outstanding_.size() < window_ && sent_ < document_.size()) {
      const uint16_t length = uint16_t(std::min<size_t>(blockLength_, document_.size() - sent_));
      const uint16_t handle = nextHandle_++;
      outstanding_.insert({handle, 0});
      EXPECT_EQ(Put(app_, DataB3Req(app_->ApplId(), handle, ncci_, document_.data() + sent_, length, handle, 0)), 0);
      sent_ += length;
    }
  }

  Application20* app_;
  std::vector<uint8_t> document_;
  uint16_t blockLength_;
  uint16_t window_;
  uint32_t ncci_ = 0;
  bool canSend_ = false;
  bool disconnected_ = false;
  uint16_t reason_ = 0xFFFF;
  size_t sent_ = 0;
  uint16_t nextHandle_ = 1;
  std::map<uint16_t, int> outstanding_;
  std::map<uint16_t, uint16_t> infos_;
  uint32_t confirmations_ = 0;
  uint32_t activeCount_ = 0;
  std::optional<FaxNcpi> active_, offer_, end_;
  std::vector<uint8_t> received_;
  std::vector<uint16_t> seen_;
  std::vector<Bytes> ndmc_;
};

// ---------------------------------------------------------------------------
// The fixture

class FaxLoopbackTest : public LoopbackDataB3Test {
 protected:
  struct Calls {
    Application20* caller = nullptr;
    Application20* callee = nullptr;
    PLCI20* plciCaller = nullptr;
    PLCI20* plciCallee = nullptr;
    // What each got after CONNECT_ACTIVE_IND while the calls were placed
    // (a transparent DCE side is offered its B3 connection at once).
    std::vector<Fetched> callerRest, calleeRest;
  };

  void SetUp() override { Build(); }

  // Both calls up on B channel `channel` of each line: the caller on the
  // user line, the callee (the DCE side, whose link comes up by itself) on
  // the network line.
  Calls PlaceCalls(const Bytes& callerProtocol, const Bytes& calleeProtocol, unsigned channel = 1) {
    Calls c;
    c.caller = Register(2, 7, 2048);
    c.callee = Register(2, 7, 2048);
    EXPECT_EQ(Put(c.caller, ConnectReq(c.caller->ApplId(), 1, user_->CapiNumber(), callerProtocol,
                                       AdditionalInfo(AllocatedChannelInfo(channel)), 17)),
              0);
    EXPECT_EQ(Put(c.callee, ConnectReq(c.callee->ApplId(), 1, network_->CapiNumber(), calleeProtocol,
                                       AdditionalInfo(AllocatedChannelInfo(channel)), 17)),
              0);
    Settle();
    const std::vector<Fetched> a = FetchAll(c.caller);
    const std::vector<Fetched> b = FetchAll(c.callee);
    const std::vector<uint16_t> placed = {kConnectConf, kConnectActiveInd};
    EXPECT_TRUE(a.size() >= 2 && Commands({a.begin(), a.begin() + 2}) == placed) << "caller";
    EXPECT_TRUE(b.size() >= 2 && Commands({b.begin(), b.begin() + 2}) == placed) << "callee";
    if (a.size() < 2 || b.size() < 2) return c;
    c.plciCaller = Plci(c.caller, a[0].Address());
    c.plciCallee = Plci(c.callee, b[0].Address());
    c.callerRest.assign(a.begin() + 2, a.end());
    c.calleeRest.assign(b.begin() + 2, b.end());
    return c;
  }

  // CONNECT_B3_REQ of the caller with the NCPI (options word `ncpiOptions`
  // when given).
  static void RequestB3(const Calls& c, std::optional<uint16_t> ncpiOptions = std::nullopt) {
    const Bytes ncpi = ncpiOptions ? S(Join({Le16(0), Le16(*ncpiOptions), Le16(0), Le16(0), Empty()})) : Empty();
    EXPECT_EQ(Put(c.caller, AddressAndStruct(c.caller->ApplId(), kConnectB3Req, 2, c.plciCaller->Address(), ncpi)),
              0);
  }

  // Steps both stations on the 20 ms clock until both have seen their
  // DISCONNECT_B3_IND (or `limitMs` of line time passed).
  static bool RunFax(FaxStation& a, FaxStation& b, uint32_t limitMs = 240000) {
    for (uint32_t t = 0; t < limitMs; t += 20) {
      a.Step();
      b.Step();
      if (a.Ended() && b.Ended()) return true;
      AdvanceClockAndRun(20);
    }
    return false;
  }

  // Clears both calls as an application does and lets the lines settle.
  void ClearCalls(const Calls& c) {
    if (c.plciCaller) Clear(c.caller, c.plciCaller->Address());
    if (c.plciCallee) Clear(c.callee, c.plciCallee->Address());
    AdvanceClockAndRun(200);
  }
};

}  // namespace morvane::faxb3test
