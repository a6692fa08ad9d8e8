// ctest-labels: lapd
// Our LAPD against an independent Q.921 stack: Debian's libpri runs at the
// far end of the bridged D channel, as the network with our terminal side
// and as a terminal (point-to-multipoint) with our network side. Both
// assign or ask for a TEI, establish the link, exchange I frames and
// release it again. libpri is only a peer here: it reads and writes the
// socketpair through its own callbacks. Its timers keep the wall clock and
// never need to fire: every exchange completes without them, while ours run
// on the test's clock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "morvane/signalling/lapd.h"
#include "platform/clock.h"
#include "tests/signalling/lapd_env.h"

// libpri's header has no C++ linkage of its own.
extern "C" {
#include <libpri.h>
}

namespace morvane::testing {
namespace {

using State = LapdMachine::State;

// What libpri says, kept for the failure messages.
std::string g_libpriLog;
void LibpriMessage(struct pri*, char* text) { g_libpriLog += text; }

// libpri has no way to free a controller. Keeping them reachable (in storage
// that is never torn down) lets the leak checker tell them from real leaks.
struct pri* g_controllers[8];
size_t g_controllerCount = 0;

struct LibpriEvent {
  int type;
  q931_call* call;
  int cause;
};

// libpri at the far end of the pipe. Frames travel with two bytes of FCS
// on libpri's side, as on a HDLC device; the bridge carries them without.
class LibpriPeer {
 public:
  LibpriPeer(int fd, int nodetype) : fd_(fd) {
    pri_set_message(LibpriMessage);
    pri_set_error(LibpriMessage);
    pri_ = pri_new_bri_cb(fd, 0, nodetype, PRI_SWITCH_EUROISDN_E1, &Read, &Write, this);
    if (pri_ && g_controllerCount < std::size(g_controllers)) g_controllers[g_controllerCount++] = pri_;
  }

  struct pri* Pri() const { return pri_; }

  // Reads whatever our side sent and runs libpri's due timers; true when it
  // had something to do.
  bool Pump() {
    bool busy = false;
    pollfd p = {fd_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      Note(pri_check_event(pri_));
      busy = true;
    }
    // libpri keeps its timers on the wall clock; only those due by now run.
    timeval now;
    gettimeofday(&now, nullptr);
    if (const timeval* next = pri_schedule_next(pri_); next && timercmp(next, &now, <=)) {
      Note(pri_schedule_run(pri_));
      busy = true;
    }
    return busy;
  }

  bool Saw(int type) const {
    for (const LibpriEvent& e : events)
      if (e.type == type) return true;
    return false;
  }
  q931_call* CallOf(int type) const {
    for (const LibpriEvent& e : events)
      if (e.type == type) return e.call;
    return nullptr;
  }

  std::vector<LibpriEvent> events;
  std::vector<Frame> received;  // the frames libpri got from us
  std::vector<Frame> sent;      // and those it sent

 private:
  void Note(pri_event* e) {
    if (!e) return;
    LibpriEvent seen{e->e, nullptr, 0};
    if (e->e == PRI_EVENT_RING) seen.call = e->ring.call;
    if (e->e == PRI_EVENT_HANGUP || e->e == PRI_EVENT_HANGUP_REQ) {
      seen.call = e->hangup.call;
      seen.cause = e->hangup.cause;
    }
    events.push_back(seen);
  }

  static int Read(struct pri* pri, void* buffer, int length) {
    auto* self = static_cast<LibpriPeer*>(pri_get_userdata(pri));
    Frame frame;
    if (length < 2 || !ReadFrame(self->fd_, &frame) || frame.size() + 2 > size_t(length)) return -1;
    self->received.push_back(frame);
    std::memcpy(buffer, frame.data(), frame.size());
    static_cast<uint8_t*>(buffer)[frame.size()] = 0;
    static_cast<uint8_t*>(buffer)[frame.size() + 1] = 0;
    return int(frame.size() + 2);
  }

  static int Write(struct pri* pri, void* buffer, int length) {
    auto* self = static_cast<LibpriPeer*>(pri_get_userdata(pri));
    if (length < 2) return -1;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    self->sent.emplace_back(bytes, bytes + length - 2);
    return WriteFrame(self->fd_, bytes, size_t(length - 2)) ? length : -1;
  }

  int fd_;
  struct pri* pri_ = nullptr;
};

// A SETUP for speech with a called number and sending complete, and the
// RELEASE COMPLETE that answers a call reference.
Frame SetupMessage(uint8_t callRef) {
  return {0x08, 0x01, callRef, 0x05,           // SETUP
          0x04, 0x03, 0x80, 0x90, 0xA3,        // bearer capability: speech, 64 kbit/s, A-law
          0x18, 0x01, 0x83,                    // channel identification: any B channel
          0xA1,                                // sending complete
          0x70, 0x04, 0x81, '1', '2', '3'};    // called party number
}
Frame ReleaseCompleteNormal(uint8_t callRef) { return {0x08, 0x01, callRef, 0x5A, 0x08, 0x02, 0x80, 0x90}; }

bool IsIFrame(const Frame& f) { return f.size() >= 4 && (f[2] & 0x01) == 0; }

class LapdLibpriTest : public LapdTest {
 protected:
  void SetUp() override {
    LapdTest::SetUp();
    collectFarEnd_ = false;
    g_libpriLog.clear();
  }

  // Our side and libpri take turns until neither has anything to do. Time
  // stands still meanwhile.
  void Exchange() {
    for (int round = 0; round < 100; ++round) {
      Settle();
      if (!peer_->Pump()) {
        Settle();
        if (!peer_->Pump()) return;
      }
    }
  }

  // Time passes in steps, both sides taking turns after each.
  void Pass(uint64_t ms, uint64_t step = 100) {
    for (uint64_t done = 0; done < ms; done += step) {
      AdvanceClockAndRun(step);
      Exchange();
    }
  }

  std::string Log() const { return "libpri said:\n" + g_libpriLog; }

  std::optional<LibpriPeer> peer_;
};

TEST_F(LapdLibpriTest, TerminalSideAgainstLibpriAsNetwork) {
  MakeLine(false, {Dword(cfgkey::TEIValue, 0)});
  peer_.emplace(pipe_.Far(), PRI_NETWORK);
  ASSERT_NE(peer_->Pri(), nullptr);
  Exchange();

  // TEI assignment and establishment.
  Layer3Recorder* l3 = UserOfLink();
  CallRefLAPD* link = l3->Link();
  l3->Connect();
  Exchange();
  ASSERT_EQ(link->State(), uint8_t(State::Established)) << Log();
  EXPECT_GE(link->TeiOctet(), 0x81);
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});
  ASSERT_FALSE(peer_->received.empty());
  EXPECT_EQ(peer_->received[0][0], 0xFC);  // the identity request came first
  EXPECT_EQ(peer_->received[0][6], 0x01);

  // I frames both ways: libpri takes our SETUP, proceeds with the call it
  // offers and clears it again.
  l3->Send(SetupMessage(0x01));
  Exchange();
  ASSERT_TRUE(peer_->Saw(PRI_EVENT_RING)) << Log();
  EXPECT_EQ(l3->Count(MSG_DATA_CONF), 1);
  q931_call* offered = peer_->CallOf(PRI_EVENT_RING);
  ASSERT_EQ(pri_proceeding(peer_->Pri(), offered, 1, 0), 0);
  Exchange();
  ASSERT_EQ(pri_hangup(peer_->Pri(), offered, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  const std::vector<Frame> answers = l3->Data();
  ASSERT_EQ(answers.size(), 2u) << Log();
  for (const Frame& answer : answers) {
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[0], 0x08);
    EXPECT_EQ(answer[2], 0x81);  // our call reference, flagged as the other side's
  }
  EXPECT_EQ(answers[0][3], 0x02);  // CALL PROCEEDING
  EXPECT_EQ(answers[1][3], 0x45);  // DISCONNECT
  // Everything libpri sent was acknowledged, and it acknowledged ours.
  EXPECT_EQ(link->UnackedPackets(), 0u);
  EXPECT_EQ(link->Vr(), answers.size());

  // Release.
  l3->Disconnect();
  Exchange();
  EXPECT_EQ(link->State(), uint8_t(State::TeiUnassigned)) << Log();
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
}

TEST_F(LapdLibpriTest, NetworkSideAgainstLibpriAsTerminal) {
  NetworkLine();
  peer_.emplace(pipe_.Far(), PRI_CPE);
  ASSERT_NE(peer_->Pri(), nullptr);
  Exchange();

  // libpri places a call: it asks for a TEI, establishes its link and sends
  // SETUP.
  q931_call* call = pri_new_call(peer_->Pri());
  ASSERT_NE(call, nullptr);
  struct pri_sr* request = pri_sr_new();
  pri_sr_set_channel(request, 1, 0, 0);
  pri_sr_set_bearer(request, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
  char called[] = "123";
  pri_sr_set_called(request, called, 0, 1);
  ASSERT_EQ(pri_setup(peer_->Pri(), call, request), 0) << Log();
  pri_sr_free(request);
  Pass(3000);

  ASSERT_EQ(line_->layer3.count(0x81), 1u) << Log();
  Layer3Recorder* l3 = line_->layer3[0x81].get();
  CallRefLAPD* link = l3->Link();
  ASSERT_EQ(link->State(), uint8_t(State::Established)) << Log();
  EXPECT_EQ(l3->Count(MSG_CONNECT_IND), 1);
  const std::vector<Frame> setups = l3->Data();
  ASSERT_FALSE(setups.empty()) << Log();
  ASSERT_GE(setups[0].size(), 4u);
  EXPECT_EQ(setups[0][3], 0x05);  // SETUP

  // Our layer 3 refuses the call with an I frame of its own.
  const uint8_t callRef = uint8_t(setups[0][2] ^ 0x80);
  l3->Send(ReleaseCompleteNormal(callRef));
  Exchange();
  EXPECT_TRUE(peer_->Saw(PRI_EVENT_HANGUP)) << Log();
  EXPECT_EQ(l3->Count(MSG_DATA_CONF), 1);
  EXPECT_EQ(link->UnackedPackets(), 0u);

  // A check of its TEI: libpri answers, so the TEI stays.
  table_->StartTeiCheck(0x81);
  Pass(2500);
  EXPECT_FALSE(table_->TeiCheckRunning());
  EXPECT_TRUE(table_->TeiInUse(0x81));
  EXPECT_EQ(table_->TeiUser(0x81), l3);

  // Our side releases the link.
  l3->Disconnect();
  Exchange();
  EXPECT_EQ(link->State(), uint8_t(State::TeiAssigned)) << Log();
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
  bool uaSeen = false;
  for (const Frame& f : peer_->sent) uaSeen = uaSeen || (f.size() == 3 && (f[2] & 0xEF) == 0x63);
  EXPECT_TRUE(uaSeen);
  bool iSeen = false;
  for (const Frame& f : peer_->received) iSeen = iSeen || IsIFrame(f);
  EXPECT_TRUE(iSeen);
}

}  // namespace
}  // namespace morvane::testing
