// Debian's libpri, an independent Q.921/Q.931 stack, at the far end of a
// bridged D channel: the peer our LAPD and DSS1 are held against. It reads
// and writes its end of the frame pipe through its own callbacks; frames
// carry two octets of FCS on libpri's side, as on a HDLC device, and travel
// through the bridge without them. libpri keeps its timers on the wall
// clock: a pump runs only those due by now, and the exchanges never need
// them, while ours run on the test's clock.
#pragma once
#include <poll.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/signalling/dchannel_bridge.h"
#include "tests/support/runtime_env.h"

// libpri's header has no C++ linkage of its own.
extern "C" {
#include <libpri.h>
}

namespace morvane::testing {

// What libpri says, kept for the failure messages.
inline std::string& LibpriLog() {
  static std::string log;
  return log;
}
inline std::string LibpriSaid() { return "libpri said:\n" + LibpriLog(); }

// libpri cannot free a controller: they stay reachable here, in storage that
// is never torn down, so that the leak checker tells them from real leaks.
inline struct pri* g_libpriControllers[32];
inline size_t g_libpriControllerCount = 0;

struct LibpriEvent {
  int type = 0;
  bool answered = false;  // a hangup the peer's own hangup has answered
  q931_call* call = nullptr;
  int cause = 0;
  int channel = 0;
  std::string called;  // of a RING
  // A RING's redirecting number and reason (PRI_REDIR_*), as libpri read them.
  std::string redirecting;
  int redirectingReason = -1;
  // The advice of charge a FACILITY or hangup request carried: the
  // subcommand (PRI_SUBCMD_AOC_D or _E), the kind (PRI_AOC_DE_CHARGE_*),
  // the first recorded units or the amount with its multiplier and currency.
  struct Charge {
    int subcmd = 0;
    int charge = 0;
    long value = 0;
    int multiplier = 0;
    std::string currency;
  };
  std::vector<Charge> charges;
  // Every subcommand a RING, FACILITY or hangup event carried, as libpri
  // gave it.
  std::vector<pri_subcommand> subcommands;
  const pri_subcommand* Subcommand(int cmd) const {
    for (const pri_subcommand& sub : subcommands)
      if (sub.cmd == cmd) return &sub;
    return nullptr;
  }
};

// How libpri's controller meets the line.
enum class LibpriLine { kBasicRateBus, kBasicRatePointToPoint, kPrimaryRate };

// A call libpri places.
struct LibpriCall {
  std::string called;
  std::string calling;  // none when empty
  int numberPlan = PRI_UNKNOWN;
  int channel = -1;  // any
  int exclusive = 0;
};

class LibpriPeer {
 public:
  LibpriPeer(int fd, int nodeType, int switchType, LibpriLine line) : fd_(fd) {
    pri_set_message(Say);
    pri_set_error(Say);
    pri_ = line == LibpriLine::kPrimaryRate
               ? pri_new_cb(fd, nodeType, switchType, &Read, &Write, this)
               : pri_new_bri_cb(fd, line == LibpriLine::kBasicRatePointToPoint ? 1 : 0, nodeType, switchType, &Read,
                                &Write, this);
    if (pri_ && g_libpriControllerCount < std::size(g_libpriControllers))
      g_libpriControllers[g_libpriControllerCount++] = pri_;
  }
  LibpriPeer(const LibpriPeer&) = delete;
  LibpriPeer& operator=(const LibpriPeer&) = delete;

  struct pri* Pri() const { return pri_; }

  // Reads whatever our side sent and runs libpri's timers due by now; true
  // when it had something to do.
  bool Pump() {
    bool busy = false;
    pollfd p = {fd_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      Note(pri_check_event(pri_));
      busy = true;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    if (const timeval* next = pri_schedule_next(pri_); next && timercmp(next, &now, <=)) {
      Note(pri_schedule_run(pri_));
      busy = true;
    }
    return busy;
  }

  // The first event of `type`, or null.
  const LibpriEvent* Find(int type) const {
    for (const LibpriEvent& e : events)
      if (e.type == type) return &e;
    return nullptr;
  }
  int Count(int type) const {
    int n = 0;
    for (const LibpriEvent& e : events) n += e.type == type;
    return n;
  }

  // Sends SETUP for a speech call; null when libpri refuses it.
  q931_call* Place(const LibpriCall& c) {
    q931_call* call = pri_new_call(pri_);
    if (!call) return nullptr;
    struct pri_sr* request = pri_sr_new();
    pri_sr_set_channel(request, c.channel, c.exclusive, 0);
    pri_sr_set_bearer(request, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    std::string called = c.called;
    pri_sr_set_called(request, called.data(), c.numberPlan, 1);
    std::string calling = c.calling;
    if (!calling.empty())
      pri_sr_set_caller(request, calling.data(), nullptr, c.numberPlan, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
    const int result = pri_setup(pri_, call, request);
    pri_sr_free(request);
    return result == 0 ? call : nullptr;
  }

  // Answers the call's hangup events that are not yet answered with a hangup
  // of its own, as a telephone or a switch does, which completes the
  // clearing; true when it answered any.
  bool AnswerHangups(q931_call* call) {
    bool answered = false;
    for (LibpriEvent& e : events) {
      if (e.answered || e.call != call || (e.type != PRI_EVENT_HANGUP && e.type != PRI_EVENT_HANGUP_REQ)) continue;
      e.answered = true;
      pri_hangup(pri_, call, e.cause);
      answered = true;
    }
    return answered;
  }

  std::vector<LibpriEvent> events;
  std::vector<Frame> received;  // every frame libpri got
  std::vector<Frame> sent;      // and those it sent

 private:
  static void Say(struct pri*, char* text) { LibpriLog() += text; }

  // The call and B channel of an event of one kind.
  template <typename Event>
  static void TakeCall(LibpriEvent* seen, const Event& e) {
    seen->call = e.call;
    seen->channel = e.channel;
  }

  template <typename Charged>
  static void TakeCharge(LibpriEvent* seen, int subcmd, const Charged& aoc) {
    LibpriEvent::Charge c;
    c.subcmd = subcmd;
    c.charge = aoc.charge;
    if (aoc.charge == PRI_AOC_DE_CHARGE_UNITS && aoc.recorded.unit.num_items > 0) {
      c.value = aoc.recorded.unit.item[0].number;
    } else if (aoc.charge == PRI_AOC_DE_CHARGE_CURRENCY) {
      c.value = aoc.recorded.money.amount.cost;
      c.multiplier = aoc.recorded.money.amount.multiplier;
      c.currency = aoc.recorded.money.currency;
    }
    seen->charges.push_back(c);
  }
  static void TakeCharges(LibpriEvent* seen, const pri_subcommands* subcmds) {
    for (int i = 0; subcmds && i < subcmds->counter_subcmd; ++i) {
      const pri_subcommand& sub = subcmds->subcmd[i];
      seen->subcommands.push_back(sub);
      if (sub.cmd == PRI_SUBCMD_AOC_D) TakeCharge(seen, sub.cmd, sub.u.aoc_d);
      if (sub.cmd == PRI_SUBCMD_AOC_E) TakeCharge(seen, sub.cmd, sub.u.aoc_e);
    }
  }

  void Note(pri_event* e) {
    if (!e) return;
    LibpriEvent seen;
    seen.type = e->e;
    switch (e->e) {
      case PRI_EVENT_RING:
        TakeCall(&seen, e->ring);
        seen.called = e->ring.callednum;
        seen.redirecting = e->ring.redirectingnum;
        seen.redirectingReason = e->ring.redirectingreason;
        TakeCharges(&seen, e->ring.subcmds);
        break;
      case PRI_EVENT_HANGUP:
      case PRI_EVENT_HANGUP_REQ:
      case PRI_EVENT_HANGUP_ACK:
        TakeCall(&seen, e->hangup);
        seen.cause = e->hangup.cause;
        TakeCharges(&seen, e->hangup.subcmds);
        break;
      case PRI_EVENT_FACILITY:
        TakeCall(&seen, e->facility);
        TakeCharges(&seen, e->facility.subcmds);
        break;
      case PRI_EVENT_RINGING:
        TakeCall(&seen, e->ringing);
        break;
      case PRI_EVENT_ANSWER:
        TakeCall(&seen, e->answer);
        break;
      case PRI_EVENT_PROCEEDING:
        TakeCall(&seen, e->proceeding);
        break;
      case PRI_EVENT_SETUP_ACK:
        TakeCall(&seen, e->setup_ack);
        break;
      default:
        break;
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

// Our side and the far end take turns until neither has anything to do;
// time stands still meanwhile. `settle` runs our side; `pump` moves the
// line and the peers and tells whether anything happened.
template <typename Settle, typename Pump>
void TakeTurns(Settle settle, Pump pump, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    settle();
    if (!pump()) {
      settle();
      if (!pump()) return;
    }
  }
}

// Time passes in steps of the test clock, both sides taking turns after each.
template <typename Exchange>
void PassInSteps(uint64_t ms, uint64_t step, Exchange exchange) {
  for (uint64_t done = 0; done < ms; done += step) {
    AdvanceClockAndRun(step);
    exchange();
  }
}

}  // namespace morvane::testing
