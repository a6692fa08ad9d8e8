// ctest-labels: boards boards-e1
// The signalling link against an independent Q.703 implementation: libss7
// (its software MTP2 and MTP3, as on a DAHDI D channel) stands at the far
// end of the E1 line. A test-only bridge deframes time slot 16 with the
// line's HDLC and passes each unit, with its two FCS octets as DAHDI
// delivers them, over a socketpair to libss7's read; what libss7 writes
// (the unit and two octets of room for the FCS) goes onto the slot. Its
// transport needs nothing beyond read and write on that socket; a line
// alarm reaches it as DAHDI's alarm event would, through ss7_link_alarm.
//
// libss7 keeps its timers on the real clock, so the driver's settable
// clock follows the real one here: the test runs about as long as the
// link takes to align and prove. The level-3 side of the driver's link is
// this test: it answers libss7's signalling link test (SLTM with SLTA).
//
// Both ends start proving at the same unit and prove for half a second,
// libss7 on the real clock, the driver on the settable one. libss7 takes a
// FISU that arrives while it still proves as the end of its proving, and
// from then on drops every FISU like that one: it waits for a changed unit,
// which a link that only repeats its FISUs never sends, and stays short of
// service. So the driver's proving must never end first: its clock runs a
// tenth slower than the real one and never makes up time the test was held
// up (a loaded machine): what libss7 measures is then always the shorter.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/boards/falc.h"
#include "morvane/core/packet.h"
#include "tests/adapter/loopback_env.h"
#include "tests/boards/falc_env.h"

#if __has_include(<libss7.h>)
extern "C" {
#include <libss7.h>
}
#define MORVANE_HAVE_LIBSS7 1
#endif

#ifdef MORVANE_HAVE_LIBSS7
// libss7's ss7_destroy leaves the links (mtp2_new) and adjacent signalling
// points (mtp3_add_adj_sp) it made: the peer's own leak, not ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libss7.so\n"; }
#endif

namespace morvane {
namespace {

#ifndef MORVANE_HAVE_LIBSS7

TEST(Ss7PeerTest, NeedsLibss7) {
  GTEST_SKIP() << "libss7.h is not installed (scripts/setup installs libss7-dev): no independent peer to test against";
}

#else

using morvane::testing::Bytes;
using testing_falc::FalcTest;
using testing_falc::LineSetup;
using testing_falc::SimFalcLine;
using testing_support::NewRecorder;
using testing_support::PacketBytes;
using namespace std::chrono_literals;

// libss7, loaded at run time: a machine without it skips the test instead
// of failing to link it.
struct Libss7 {
  void* handle = nullptr;
  decltype(&ss7_new) newLink = nullptr;
  decltype(&ss7_destroy) destroy = nullptr;
  decltype(&ss7_set_pc) setPc = nullptr;
  decltype(&ss7_set_network_ind) setNetworkInd = nullptr;
  decltype(&ss7_add_link) addLink = nullptr;
  decltype(&ss7_start) start = nullptr;
  decltype(&ss7_read) read = nullptr;
  decltype(&ss7_write) write = nullptr;
  decltype(&ss7_schedule_run) scheduleRun = nullptr;
  decltype(&ss7_check_event) checkEvent = nullptr;
  decltype(&ss7_link_alarm) linkAlarm = nullptr;
  decltype(&ss7_link_noalarm) linkNoAlarm = nullptr;
  decltype(&ss7_set_message) setMessage = nullptr;
  decltype(&ss7_set_error) setError = nullptr;
  decltype(&ss7_set_debug) setDebug = nullptr;

  template <typename F>
  bool Get(F* f, const char* name) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
    return *f != nullptr;
  }
  bool Load() {
    for (const char* name : {"libss7.so.2.0", "libss7.so"}) {
      if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    }
    return handle && Get(&newLink, "ss7_new") && Get(&destroy, "ss7_destroy") && Get(&setPc, "ss7_set_pc") &&
           Get(&setNetworkInd, "ss7_set_network_ind") && Get(&addLink, "ss7_add_link") &&
           Get(&start, "ss7_start") && Get(&read, "ss7_read") && Get(&write, "ss7_write") &&
           Get(&scheduleRun, "ss7_schedule_run") && Get(&checkEvent, "ss7_check_event") &&
           Get(&linkAlarm, "ss7_link_alarm") && Get(&linkNoAlarm, "ss7_link_noalarm") &&
           Get(&setMessage, "ss7_set_message") && Get(&setError, "ss7_set_error") &&
           Get(&setDebug, "ss7_set_debug");
  }
  // The library stays loaded to the end of the program, so that a
  // sanitizer can still name its code.
};

std::vector<std::string>& PeerLog() {
  static std::vector<std::string> log;
  return log;
}

constexpr unsigned kSlot = 16;
constexpr unsigned kOwnPc = 2, kPeerPc = 1;

// The far end of the E1 line: a framer that frames as the driver's line
// does, carries libss7's units on the signalling slot and tells libss7 of
// loss of signal.
class Libss7End : public platform::sim::E1Endpoint {
 public:
  Libss7End(Libss7* lib, ss7* link, int fd) : lib_(lib), link_(link), fd_(fd) {
    rx_.OnFrame([this](const uint8_t* frame, size_t length, bool good) {
      if (good) received_.emplace_back(frame, frame + length);
    });
  }

  platform::sim::E1Framing Framing() const override { return platform::sim::E1Framing::kE1Crc4; }
  platform::sim::E1Coding Coding() const override { return platform::sim::E1Coding::kHdb3; }
  bool SendsRemoteAlarm() const override { return false; }
  bool LoopTimed() const override { return true; }
  void TransmitFrame(uint8_t* slots, size_t count) override {
    for (size_t i = 0; i < count; ++i) slots[i] = 0xD5;
    if (count > kSlot) slots[kSlot] = tx_.NextOctet();
  }
  void ReceiveFrame(const uint8_t* slots, size_t count, const platform::sim::E1RxStatus& status) override {
    const bool alarm = status.lossOfSignal || status.ais || status.lossOfFrame;
    if (alarm != alarm_) {
      alarm_ = alarm;
      (alarm ? lib_->linkAlarm : lib_->linkNoAlarm)(link_, fd_);
    }
    if (slots && count > kSlot) rx_.Receive(slots[kSlot]);
  }

  // Hands libss7 what the slot brought and takes its next unit when the
  // slot is free for one. `peer` is the bridge's end of the socketpair.
  void Pump(int peer) {
    for (const Bytes& unit : received_) {
      if (::send(peer, unit.data(), unit.size(), 0) == ssize_t(unit.size())) lib_->read(link_, fd_);
    }
    received_.clear();
    if (alarm_ || tx_.Queued() != 0) return;
    if (lib_->write(link_, fd_) <= 0) return;
    uint8_t unit[512];
    const ssize_t n = ::recv(peer, unit, sizeof unit, MSG_DONTWAIT);
    if (n > 2) tx_.Send(unit, size_t(n - 2));  // the line computes the FCS
  }

 private:
  Libss7* lib_;
  ss7* link_;
  int fd_;
  bool alarm_ = false;
  platform::sim::HdlcSlot tx_, rx_;
  std::vector<Bytes> received_;
};

// ITU routing label: DPC bits 0-13, OPC bits 14-27, SLS bits 28-31.
uint32_t Label(const Bytes& m) { return m[1] | m[2] << 8 | m[3] << 16 | uint32_t(m[4]) << 24; }

class Ss7PeerTest : public FalcTest {
 protected:
  void SetUp() override {
    FalcTest::SetUp();
    if (!lib_.Load()) GTEST_SKIP() << "libss7 is not loadable (" << dlerror() << "); scripts/setup installs it";
    PeerLog().clear();
    lib_.setMessage([](ss7*, char* text) { PeerLog().emplace_back(text); });
    lib_.setError([](ss7*, char* text) { PeerLog().emplace_back(std::string("error: ") + text); });
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    peer_ = lib_.newLink(SS7_ITU);
    ASSERT_NE(peer_, nullptr);
    lib_.setPc(peer_, kPeerPc);
    lib_.setNetworkInd(peer_, SS7_NI_NAT);
    // Its MTP2 and MTP3 narrate, for the failure messages.
    lib_.setDebug(peer_, SS7_DEBUG_MTP2 | SS7_DEBUG_MTP3);
    ASSERT_EQ(lib_.addLink(peer_, SS7_TRANSPORT_DAHDIDCHAN, fds_[0], 0, kOwnPc), 0);

    LineSetup own{0, 2, 2};
    own.more = {{cfgkey::HighZ, 2}};
    LineSetup unused{1, 2, 2};
    unused.more = {{cfgkey::HighZ, 2}};
    ASSERT_NE(Build(own, unused), nullptr);
    line_.Attach(1, nullptr);
    end_ = std::make_unique<Libss7End>(&lib_, peer_, fds_[0]);
    line_.Attach(1, end_.get());
    own_ = adapter_->lines[0];
    d_ = own_->DChannelOf();
    user_ = NewRecorder(&log_, "Level3");
    user_->onMessage = [this](Message* m) {
      if (m->code == MSG_DATA_IND) received_.push_back(PacketBytes(m->packet));
    };
    d_->EnableChannel(kB1Signalling, 8, 300, user_.get());
    ASSERT_TRUE(own_->SignallingMode());
    RunWorkerUntilIdle();
  }
  void TearDown() override {
    if (d_) d_->DisableChannel();
    RunWorkerUntilIdle();
    user_.Reset();
    line_.Attach(1, nullptr);
    end_.reset();
    if (peer_) lib_.destroy(peer_);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    FalcTest::TearDown();
  }

  void Command(uint8_t command) {
    const Bytes m = {20, 0, 1, 0, 0xFF, 0x80, 7, 0, 0x01, 0x01, 0, 0, 'H', 'L', 'V', 0, 23, 0, 1, command};
    d_->ManufacturerReq(nullptr, m.data());
  }

  // Level 3 of the driver's side: libss7's MTP3 tests the link (SLTM, to
  // be answered with SLTA) and restarts (TRA, answered with our TRA);
  // everything else is only kept.
  void Answer() {
    for (; answered_ < received_.size(); ++answered_) {
      const Bytes& m = received_[answered_];
      if (m.size() < 6) continue;
      const uint8_t service = m[0] & 0x0F;
      Bytes reply = m;
      if ((service == 1 || service == 2) && m[5] == 0x11 && m.size() >= 7) {
        ++sltms_;
        reply[5] = 0x21;
      } else if (service == 0 && m[5] == 0x17) {
        ++tras_;
      } else {
        continue;
      }
      const uint32_t label = Label(m);
      const uint32_t dpc = label & 0x3FFF, opc = (label >> 14) & 0x3FFF;
      const uint32_t back = (label & 0xF0000000u) | dpc << 14 | opc;
      for (int i = 0; i < 4; ++i) reply[1 + size_t(i)] = uint8_t(back >> (8 * i));
      RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, reply.data(), uint16_t(reply.size())));
      PostPacket(d_, user_.get(), MSG_DATA_REQ, packet.get());
    }
  }

  // Runs both sides until `done` holds, or for at most `deadline` of real
  // time (a generous bound for a loaded machine); the checks after it say
  // what did not happen.
  template <typename Done>
  void RunUntil(Done done, std::chrono::milliseconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < until) Step();
  }
  // One millisecond of the driver's clock and the line, once the real clock
  // has run far enough ahead for it.
  void Step() {
    const auto now = std::chrono::steady_clock::now();
    // At most a little real time is credited at once: a test held up for
    // longer loses that time, it is not made up in a rush afterwards.
    credit_ += std::min<std::chrono::nanoseconds>(now - last_, 2ms) * 9 / 10;
    last_ = now;
    if (credit_ < 1ms) {
      std::this_thread::sleep_for(200us);
      return;
    }
    credit_ -= 1ms;
    Run(1);
    end_->Pump(fds_[1]);
    lib_.scheduleRun(peer_);
    while (ss7_event* e = lib_.checkEvent(peer_)) events_.push_back(e->e);
    Answer();
    RunWorkerUntilIdle();
  }
  bool Saw(int event) const { return std::find(events_.begin(), events_.end(), event) != events_.end(); }
  std::string Log() const {
    std::string text = "events:";
    for (int e : events_) text += " " + std::to_string(e);
    text += "\n";
    for (const std::string& line : PeerLog()) text += line;
    return text;
  }

  Libss7 lib_;
  int fds_[2] = {-1, -1};
  ss7* peer_ = nullptr;
  std::unique_ptr<Libss7End> end_;
  SimFalcLine* own_ = nullptr;
  FalcDChannel* d_ = nullptr;
  std::vector<testing_support::Delivery> log_;
  RefPtr<testing_support::Recorder> user_;
  std::vector<Bytes> received_;
  size_t answered_ = 0;
  int sltms_ = 0;
  int tras_ = 0;
  std::vector<int> events_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds credit_{0};
};

TEST_F(Ss7PeerTest, Libss7AlignsWithTheLinkExchangesMsusAndSeesItFailOnLossOfSignal) {
  last_ = std::chrono::steady_clock::now();
  ASSERT_EQ(lib_.start(peer_), 0);
  Command(0);
  // Alignment and proving (libss7 proves in emergency, half a second; 8.2 s
  // at most), then libss7's MTP3 tests the link and restarts.
  RunUntil([this] { return own_->Link().LscState() == 5 && Saw(SS7_EVENT_UP); });
  ASSERT_EQ(own_->Link().LscState(), 5) << Log();
  EXPECT_EQ(own_->Link().LinkStatus(), 1);
  EXPECT_TRUE(Saw(MTP2_LINK_UP)) << Log();
  // libss7's SLTM and TRA arrived as data, and our SLTA and TRA, sent as
  // data, brought its MTP3 up.
  EXPECT_GT(sltms_, 0) << Log();
  EXPECT_GT(tras_, 0) << Log();
  EXPECT_TRUE(Saw(SS7_EVENT_UP)) << Log();
  EXPECT_FALSE(Saw(MTP2_LINK_DOWN) || Saw(SS7_EVENT_DOWN)) << Log();

  // Loss of signal: both ends take the link out of service (libss7 as its
  // linkset going down).
  line_.SetPlugged(false);
  RunUntil([this] {
    return own_->Link().LscState() == 1 && (Saw(MTP2_LINK_DOWN) || Saw(SS7_EVENT_DOWN));
  });
  EXPECT_EQ(own_->Link().LscState(), 1);
  EXPECT_EQ(own_->Link().LinkStatus(), 0);
  EXPECT_TRUE(Saw(MTP2_LINK_DOWN) || Saw(SS7_EVENT_DOWN)) << Log();
}

#endif

}  // namespace
}  // namespace morvane
