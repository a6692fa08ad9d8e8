// ctest-labels: runtime mainroad
#include "morvane/core/msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/core/msgpool.h"
#include "morvane/core/packet.h"
#include "morvane/core/packetpool.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/pool.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using testing_support::Delivery;
using testing_support::DriverRuntimeTest;
using testing_support::Formatted;
using testing_support::LowId;
using testing_support::NewRecorder;
using testing_support::Recorder;
using testing_support::TraceEntry;

std::vector<uint16_t> Codes(const std::vector<Delivery>& log) {
  std::vector<uint16_t> codes;
  for (const Delivery& d : log) codes.push_back(d.code);
  return codes;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i);
  return bytes;
}

// A frame of three packets: 40, 30 and 20 bytes.
struct Frame {
  std::vector<uint8_t> all;
  Packet* head;
};
Frame ThreePacketFrame() {
  Frame frame;
  const auto a = Bytes(40, 0x10), b = Bytes(30, 0x60), c = Bytes(20, 0xA0);
  auto* tail = new (MORVANE_HERE) DataPacket(nullptr, c.data(), uint16_t(c.size()));
  auto* middle = new (MORVANE_HERE) DataPacket(tail, b.data(), uint16_t(b.size()));
  frame.head = new (MORVANE_HERE) DataPacket(middle, a.data(), uint16_t(a.size()));
  frame.all.insert(frame.all.end(), a.begin(), a.end());
  frame.all.insert(frame.all.end(), b.begin(), b.end());
  frame.all.insert(frame.all.end(), c.begin(), c.end());
  return frame;
}

// A target a test destroys while references to it remain (not through its
// last release), in storage of its own (one per Tag) that is filled with a
// pattern when it goes: any later write to the destroyed object shows.
template <typename Tag>
class WipedOnDelete : public Recorder {
 public:
  using Recorder::Recorder;
  static void* operator new(size_t size, AllocSite) noexcept { return size <= sizeof storage_ ? storage_ : nullptr; }
  static void operator delete(void* p) { std::memset(p, kGone, sizeof storage_); }
  static bool Untouched() {
    return std::all_of(std::begin(storage_), std::end(storage_), [](unsigned char byte) { return byte == kGone; });
  }

 private:
  static constexpr unsigned char kGone = 0x5A;
  alignas(std::max_align_t) static inline unsigned char storage_[1024];
};

class MsgTest : public DriverRuntimeTest {
 protected:
  std::vector<Delivery> log_;
};

// ---------------------------------------------------------------------------
// Order

TEST_F(MsgTest, OneTargetsMessagesArriveInPostingOrderAlsoWithASelfPostInBetween) {
  auto target = NewRecorder(&log_);
  target->onMessage = [&](Message* m) {
    if (m->code == 1) PostMessage(target.get(), target.get(), 3, 0);
  };
  PostMessage(target.get(), nullptr, 1, 0);
  PostMessage(target.get(), nullptr, 2, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(log_[2].sender, target.get());
}

TEST_F(MsgTest, TargetsAreServedInTheOrderTheirDrainsWerePosted) {
  auto a = NewRecorder(&log_, "A");
  auto b = NewRecorder(&log_, "B");
  PostMessage(a.get(), nullptr, 1, 0);
  PostMessage(b.get(), nullptr, 2, 0);
  PostMessage(a.get(), nullptr, 3, 0);  // joins A's pending drain
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{1, 3, 2}));
  EXPECT_EQ(log_[2].target, b.get());
}

// Only the first message of an empty queue posts the target's drain; later
// ones join it, also when they are posted while the drain runs. Whatever a
// handler posts, nothing is lost and each target keeps its order.
TEST_F(MsgTest, PostsDuringAPassJoinThePendingOrRunningDrain) {
  struct Post {
    int target;  // 0: A, 1: B
    uint16_t code;
  };
  struct Case {
    const char* what;
    std::vector<Post> initial;
    uint16_t reactingCode;         // the delivery of this code posts `reaction`
    std::vector<Post> reaction;
    std::vector<uint16_t> order;   // the codes as delivered
  };
  const Case cases[] = {
      {"to itself behind a queued message, and to a target whose drain waits", {{0, 1}, {0, 2}, {1, 3}}, 1,
       {{0, 4}, {1, 5}}, {1, 2, 4, 3, 5}},
      {"to itself with its queue empty: the running drain takes it", {{0, 1}, {1, 3}}, 1, {{0, 2}}, {1, 2, 3}},
      {"to a target whose drain ran already this pass", {{1, 3}, {0, 1}}, 1, {{1, 5}}, {3, 1, 5}},
      {"to a target whose drain waits behind the poster's", {{0, 1}, {1, 3}}, 1, {{1, 5}, {1, 6}}, {1, 3, 5, 6}},
  };
  for (const Case& c : cases) {
    log_.clear();
    RefPtr<Recorder> targets[] = {NewRecorder(&log_, "A"), NewRecorder(&log_, "B")};
    for (auto& target : targets) {
      target->onMessage = [&](Message* m) {
        if (m->code != c.reactingCode) return;
        for (const Post& p : c.reaction) PostMessage(targets[p.target].get(), nullptr, p.code, 0);
      };
    }
    for (const Post& p : c.initial) PostMessage(targets[p.target].get(), nullptr, p.code, 0);
    ASSERT_TRUE(RunWorkerUntilIdle()) << c.what;
    EXPECT_EQ(Codes(log_), c.order) << c.what;
    EXPECT_EQ(MessagesInUse(), 0u) << c.what;
    for (auto& target : targets) target->onMessage = nullptr;
  }
}

TEST_F(MsgTest, ParameterArrivesAndIsZeroWithAPacket) {
  auto target = NewRecorder(&log_);
  PostMessage(target.get(), nullptr, MSG_DISCONNECT_IND, 0x3301);
  PostPacket(target.get(), nullptr, MSG_DATA_IND, new (MORVANE_HERE) DataPacket(nullptr, "x", 1));
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].parameter, 0x3301);
  EXPECT_EQ(log_[1].parameter, 0);
  EXPECT_NE(log_[1].packet, nullptr);
}

// ---------------------------------------------------------------------------
// References

// A pass frees each delivered message when it takes the next one; the last
// must be freed too, also when a message posts more to the same target.
TEST_F(MsgTest, APassFreesEveryMessageItDeliveredTheLastIncluded) {
  auto target = NewRecorder(&log_);
  target->onMessage = [&](Message* m) {
    if (m->code == 2) PostMessage(target.get(), nullptr, 4, 0);
  };
  for (const int messages : {1, 3}) {
    log_.clear();
    const uint32_t before = LocalHeap.CurUse();
    for (int i = 1; i <= messages; ++i) PostMessage(target.get(), target.get(), uint16_t(i), 0);
    ASSERT_TRUE(RunWorkerUntilIdle());
    EXPECT_EQ(log_.size(), messages == 1 ? 1u : 4u);
    EXPECT_EQ(LocalHeap.CurUse(), before) << messages << " messages";
    EXPECT_EQ(target->RefCount(), 1);
  }
}

// Messages are pooled, yet a leak check of the heap sees each one still in
// use as the heap block it used to be, and never the pool's own memory: every
// way a message can end gives its share back, and a second round of the same
// size takes no new memory.
TEST_F(MsgTest, MessagesInUseCountInTheHeapAsBlocksWouldAndEveryEndingGivesThemBack) {
  void* probe = AllocHeap(sizeof(Message), __FILE__, __LINE__);
  const uint32_t beforeProbe = LocalHeap.CurUse();
  FreeMemory(probe);
  const uint32_t perMessage = beforeProbe - LocalHeap.CurUse();
  ASSERT_GT(perMessage, 0u);

  {
    // What the first target and delivery create for good (the target map's
    // and the worker's container nodes) exists before the baselines.
    auto warm = NewRecorder(&log_, "Warm");
    PostMessage(warm.get(), nullptr, 0, 0);
    ASSERT_TRUE(RunWorkerUntilIdle());
    log_.clear();
  }
  constexpr int kMessages = 70;  // more than two blocks of the pool
  struct Ending {
    const char* name;
    std::function<void(MsgTest*, RefPtr<Recorder>*)> end;
  };
  const Ending endings[] = {
      {"delivered", [](MsgTest*, RefPtr<Recorder>*) { ASSERT_TRUE(RunWorkerUntilIdle()); }},
      {"dropped at unload", [](MsgTest*, RefPtr<Recorder>*) { EXPECT_EQ(DropPostedMessages(), uint32_t(kMessages)); }},
      {"target destroyed", [](MsgTest*, RefPtr<Recorder>* target) {
         // Only the messages hold it now; deleting it drops them.
         Recorder* raw = target->get();
         raw->AddRef();
         target->Reset();
         delete raw;
         ASSERT_TRUE(RunWorkerUntilIdle());
       }},
  };
  const uint32_t tag = platform::PoolTag("HLVD");
  uint64_t systemAfterFirst = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Ending& ending : endings) {
      SCOPED_TRACE(ending.name);
      const uint32_t heapBefore = LocalHeap.CurUse();
      const size_t inUseBefore = MessagesInUse();
      auto target = NewRecorder(&log_, "Pooled");
      const uint32_t heapWithTarget = LocalHeap.CurUse();
      for (int i = 0; i < kMessages; ++i) PostMessage(target.get(), target.get(), uint16_t(i), i);
      EXPECT_EQ(MessagesInUse(), inUseBefore + kMessages);
      EXPECT_EQ(LocalHeap.CurUse(), heapWithTarget + kMessages * perMessage);
      ending.end(this, &target);
      EXPECT_EQ(MessagesInUse(), inUseBefore);
      target.Reset();
      EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << "every message's share came back";
    }
    if (round == 0) systemAfterFirst = platform::GetPoolTagStats(tag).bytesInUse;
  }
  EXPECT_EQ(platform::GetPoolTagStats(tag).bytesInUse, systemAfterFirst) << "freed nodes are used again";
  // A message to a target that is gone is never taken from the pool.
  const size_t inUse = MessagesInUse();
  auto* gone = new (MORVANE_HERE) Recorder(&log_, "Gone");
  const MsgTarget* address = gone;
  delete gone;
  PostMessage(const_cast<MsgTarget*>(address), nullptr, 1, 0);
  EXPECT_EQ(MessagesInUse(), inUse);
  EXPECT_EQ(log_.size(), size_t(kMessages) * 2) << "only the delivered rounds arrived";
}

TEST_F(MsgTest, MessageHoldsTargetSenderAndPacketUntilDeliveredThenReleasesEachOnce) {
  auto target = NewRecorder(&log_, "Target");
  auto sender = NewRecorder(nullptr, "Sender");
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(nullptr, "abc", 3));
  int32_t duringTarget = 0, duringSender = 0, duringPacket = 0;
  target->onMessage = [&](Message*) {
    duringTarget = target->RefCount();
    duringSender = sender->RefCount();
    duringPacket = packet->RefCount();
  };

  PostPacket(target.get(), sender.get(), MSG_DATA_IND, packet.get());
  EXPECT_EQ(target->RefCount(), 2);
  EXPECT_EQ(sender->RefCount(), 2);
  EXPECT_EQ(packet->RefCount(), 2);
  ASSERT_TRUE(RunWorkerUntilIdle());

  EXPECT_EQ(duringTarget, 2);  // the test, the queue
  EXPECT_EQ(duringSender, 2);
  EXPECT_EQ(duringPacket, 2);
  EXPECT_EQ(target->RefCount(), 1);
  EXPECT_EQ(sender->RefCount(), 1);
  EXPECT_EQ(packet->RefCount(), 1);
}

// The target is counted once for its queue, however many messages name it:
// from the first post into the idle queue until the drain finds it empty,
// also across posts that reach the queue while the drain delivers.
TEST_F(MsgTest, QueueHoldsItsTargetOnceUntilTheDrainFindsItEmpty) {
  auto target = NewRecorder(&log_, "Target");
  std::vector<int32_t> during;
  target->onMessage = [&](Message* m) {
    during.push_back(target->RefCount());
    if (m->code == 3) PostMessage(target.get(), nullptr, 4, 0);  // into the emptied queue
  };
  for (uint16_t code = 1; code <= 3; ++code) {
    PostMessage(target.get(), nullptr, code, 0);
    EXPECT_EQ(target->RefCount(), 2) << code << " messages queued";
  }
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(during, (std::vector<int32_t>{2, 2, 2, 2}));
  EXPECT_EQ(target->RefCount(), 1);
  EXPECT_EQ(MessagesInUse(), 0u);

  // The next post takes the queue's reference afresh.
  log_.clear();
  PostMessage(target.get(), nullptr, 5, 0);
  EXPECT_EQ(target->RefCount(), 2);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{5}));
  EXPECT_EQ(target->RefCount(), 1);
}

// Retiring a delivered message may set off outside code: the packet's
// owner (or the owner of a packet down its chain) is told of its release,
// the object the packet held goes, or the sender whose last reference the
// message held is destroyed. That code runs without DriverLock and at
// passive level, what it posts to the draining target arrives after what
// was queued already, and nothing of the first message stays behind.
TEST_F(MsgTest, PostsFromTheRetirementOfADeliveredMessageAreDeliveredInOrder) {
  enum class Source { kPacketOwner, kChainOwner, kHeldObject, kLastSender };
  struct Case {
    const char* what;
    Source source;
    bool secondQueued;
    std::vector<uint16_t> order;
  };
  const Case cases[] = {
      {"packet owner, queue empty", Source::kPacketOwner, false, {1, 7}},
      {"packet owner, another message queued", Source::kPacketOwner, true, {1, 2, 7}},
      {"owner of a chained packet, queue empty", Source::kChainOwner, false, {1, 7}},
      {"owner of a chained packet, another message queued", Source::kChainOwner, true, {1, 2, 7}},
      {"object the packet held, queue empty", Source::kHeldObject, false, {1, 7}},
      {"object the packet held, another message queued", Source::kHeldObject, true, {1, 2, 7}},
      {"last sender, queue empty", Source::kLastSender, false, {1, 7}},
      {"last sender, another message queued", Source::kLastSender, true, {1, 2, 7}},
  };
  struct Mortal : Recorder {
    explicit Mortal(std::function<void()> onDestroy) : Recorder(nullptr, "Mortal"), onDestroy(std::move(onDestroy)) {}
    ~Mortal() override { onDestroy(); }
    std::function<void()> onDestroy;
  };
  for (const Case& c : cases) {
    log_.clear();
    const uint32_t heapBefore = LocalHeap.CurUse();
    auto target = NewRecorder(&log_, "Target");
    auto owner = NewRecorder(nullptr, "Owner");
    int reactions = 0;
    bool lockHeld = true;
    platform::KIRQL level = platform::HIGH_LEVEL;
    const std::function<void()> react = [&] {
      ++reactions;
      lockHeld = DriverLockHeld();
      level = platform::KeGetCurrentIrql();
      PostMessage(target.get(), nullptr, 7, 0);
    };
    const std::function<void()> none = [] {};
    RefPtr<Mortal> sender(new (MORVANE_HERE) Mortal(c.source == Source::kLastSender ? react : none));
    RefPtr<Mortal> held(new (MORVANE_HERE) Mortal(c.source == Source::kHeldObject ? react : none));
    owner->onReleased = [&](Packet*) { react(); };
    uint8_t buffer[2] = {};
    Packet* packet = nullptr;
    switch (c.source) {
      case Source::kPacketOwner:
        packet = new (MORVANE_HERE) Packet(buffer, 2, owner.get());
        break;
      case Source::kChainOwner:
        packet = NewDataPacket(new (MORVANE_HERE) Packet(buffer, 2, owner.get()), "head", 4);
        break;
      case Source::kHeldObject:
      case Source::kLastSender:
        packet = MakePacket(held.get(), "frame", 5);
        break;
    }
    ASSERT_NE(packet, nullptr);
    EXPECT_FALSE(packet->LastReleaseRunsNoOutsideCode()) << c.what;
    PostPacket(target.get(), sender.get(), 1, packet);
    if (c.secondQueued) PostMessage(target.get(), nullptr, 2, 0);
    sender.Reset();
    held.Reset();
    ASSERT_TRUE(RunWorkerUntilIdle()) << c.what;
    EXPECT_EQ(Codes(log_), c.order) << c.what;
    EXPECT_EQ(reactions, 1) << c.what;
    EXPECT_FALSE(lockHeld) << c.what;
    EXPECT_EQ(level, platform::PASSIVE_LEVEL) << c.what;
    EXPECT_EQ(MessagesInUse(), 0u) << c.what;
    EXPECT_EQ(PacketsInUse(), 0u) << c.what;
    EXPECT_EQ(target->RefCount(), 1) << c.what;
    owner->onReleased = nullptr;
    target.Reset();
    owner.Reset();
    EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << c.what;
  }
}

// A packet that neither tells an owner, nor gives a pool buffer back, nor
// holds anything, along its whole chain, runs only the driver's own freeing
// when it goes; one such link anywhere in the chain is enough to say no.
TEST_F(MsgTest, OnlyAPacketWithoutOwnerPoolOrHeldObjectAlongItsChainRunsNoOutsideCode) {
  auto owner = NewRecorder(nullptr, "Owner");
  uint8_t buffer[2] = {};
  struct Case {
    const char* what;
    std::function<Packet*()> make;
    bool plain;
  };
  const Case cases[] = {
      {"short data packet", [] { return NewDataPacket(nullptr, "abc", 3); }, true},
      {"heap data packet", [] { return NewDataPacket(nullptr, nullptr, 100); }, true},
      {"chain of data packets", [] { return NewDataPacket(NewDataPacket(nullptr, "abc", 3), "h", 1); }, true},
      {"attached bytes without a pool", [&] { return new (MORVANE_HERE) PoolDataPacket(buffer, 2, 1, 2, 3); }, true},
      {"borrowed bytes with an owner", [&] { return new (MORVANE_HERE) Packet(buffer, 2, owner.get()); }, false},
      {"owner further down the chain",
       [&] { return NewDataPacket(new (MORVANE_HERE) Packet(buffer, 2, owner.get()), "h", 1); }, false},
      {"holding an object", [&] { return MakePacket(owner.get(), "abc", 3); }, false},
      {"sub-packet holding its source", [] { return CreateSubPacket(NewDataPacket(nullptr, "abc", 3), 1, nullptr, 0); },
       false},
  };
  for (const Case& c : cases) {
    RefPtr<Packet> packet(c.make());
    ASSERT_TRUE(packet) << c.what;
    EXPECT_EQ(packet->LastReleaseRunsNoOutsideCode(), c.plain) << c.what;
  }
  EXPECT_EQ(PacketsInUse(), 0u);
}

// A receiver may destroy the sender of the message it is handed while the
// message still holds it (not through its last release). Retiring the
// message then leaves the destroyed sender untouched: its storage here is
// the test's own, filled with a pattern once the object is gone.
TEST_F(MsgTest, SenderDestroyedDuringItsMessagesDeliveryIsNotTouchedByItsRetirement) {
  struct alignas(std::max_align_t) Storage {
    unsigned char bytes[1024];
  };
  static Storage storage;
  constexpr unsigned char kGone = 0xA5;
  struct Doomed : Recorder {
    Doomed() : Recorder(nullptr, "Doomed") {}
    static void* operator new(size_t size, AllocSite) noexcept { return size <= sizeof storage ? &storage : nullptr; }
    static void operator delete(void* p) { std::memset(p, kGone, sizeof storage); }
  };
  for (const bool secondQueued : {false, true}) {
    SCOPED_TRACE(secondQueued);
    log_.clear();
    auto* doomed = new (MORVANE_HERE) Doomed;
    ASSERT_NE(doomed, nullptr);
    doomed->AddRef();  // its owner's reference, never released
    auto target = NewRecorder(&log_, "Target");
    target->onMessage = [&](Message* m) {
      if (m->code == 1) delete doomed;
    };
    PostMessage(target.get(), doomed, 1, 0);
    if (secondQueued) PostMessage(target.get(), nullptr, 2, 0);
    ASSERT_TRUE(RunWorkerUntilIdle());
    const std::vector<uint16_t> expected = secondQueued ? std::vector<uint16_t>{1, 2} : std::vector<uint16_t>{1};
    EXPECT_EQ(Codes(log_), expected);
    for (const unsigned char byte : storage.bytes) ASSERT_EQ(byte, kGone);
    EXPECT_EQ(MessagesInUse(), 0u);
    EXPECT_EQ(target->RefCount(), 1);
  }
}

// A delivery, or the last release of a delivered message's sender, may
// destroy the target itself (not through its last release) while its drain
// runs. Its destructor drops what is still queued; a message the drain took
// off the queue already is traced with the target unknown and dropped the
// same way. Each packet and sender is released once, and the destroyed
// target, whose storage is the test's own, is never touched again.
TEST_F(MsgTest, TargetDestroyedDuringItsDrainDropsTheMessagesTakenWithIt) {
  struct Doomed : WipedOnDelete<Doomed> {
    Doomed(std::vector<Delivery>* log, uint16_t destroyAt) : WipedOnDelete(log, "Doomed"), destroyAt(destroyAt) {}
    void MessageProc(Message* message) override {
      Recorder::MessageProc(message);
      if (message->code == destroyAt) delete this;
    }
    uint16_t destroyAt;
  };
  // Holds the target's destruction in its own destructor.
  struct Killer : Recorder {
    explicit Killer(MsgTarget** victim) : Recorder(nullptr, "Killer"), victim(victim) {}
    ~Killer() override {
      if (victim) delete *victim;
    }
    MsgTarget** victim;
  };
  struct Case {
    const char* what;
    uint16_t messages;   // codes 1..messages, all posted before the drain
    uint16_t destroyAt;  // the delivery that destroys the target (0: none)
    uint16_t killerSends;  // the code sent by a sender whose last release destroys the target (0: none)
    uint16_t selfSent;   // the code the target sends itself (0: none)
  };
  const Case cases[] = {
      {"by the first of three deliveries", 3, 1, 0, 0},
      {"by the only delivery", 1, 1, 0, 0},
      {"by the eighth of twelve deliveries", 12, 8, 0, 0},
      {"by a delivery, a message it sent itself still queued", 4, 2, 0, 3},
      {"by the last release of a sender, the next message taken", 3, 0, 1, 0},
      {"by the last release of a sender, a message it sent itself taken", 3, 0, 2, 3},
  };
  SetTraceFlags(1);
  auto sender = NewRecorder(nullptr, "Sender");
  auto owner = NewRecorder(nullptr, "Owner");
  uint8_t buffer[2] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    Records();
    owner->released.clear();
    auto* doomed = new (MORVANE_HERE) Doomed(&log_, c.destroyAt);
    ASSERT_NE(doomed, nullptr);
    doomed->AddRef();  // its owner's reference, never released
    MsgTarget* address = doomed;
    RefPtr<Killer> killer(new (MORVANE_HERE) Killer(&address));
    for (uint16_t code = 1; code <= c.messages; ++code) {
      MsgTarget* from = code == c.selfSent ? doomed : code == c.killerSends ? killer.get() : sender.get();
      PostPacket(doomed, from, code, new (MORVANE_HERE) Packet(buffer, 2, owner.get()));
    }
    if (c.killerSends == 0) killer->victim = nullptr;
    killer.Reset();  // the message holds it now
    ASSERT_TRUE(RunWorkerUntilIdle());

    const uint16_t last = c.destroyAt ? c.destroyAt : c.killerSends;
    std::vector<uint16_t> delivered;
    for (uint16_t code = 1; code <= last; ++code) delivered.push_back(code);
    EXPECT_EQ(Codes(log_), delivered);
    EXPECT_TRUE(Doomed::Untouched());
    EXPECT_EQ(owner->released.size(), size_t(c.messages)) << "every packet released once";
    EXPECT_EQ(sender->RefCount(), 1);
    EXPECT_EQ(MessagesInUse(), 0u);
    EXPECT_EQ(PacketsInUse(), 0u);
    const auto texts = OfType(Records(), TRACE_TEXT_MSG);
    ASSERT_EQ(texts.size(), size_t(c.messages)) << "every message traced once";
    for (uint16_t code = uint16_t(last + 1); code <= c.messages; ++code) {
      const TraceEntry* text = nullptr;
      const std::string tail = Formatted("[%W,00000000,", unsigned(code));
      for (const TraceEntry& t : texts) {
        if (t.Text().find(tail) != std::string::npos) text = &t;
      }
      ASSERT_NE(text, nullptr) << code;
      const MsgTarget* from = code == c.selfSent ? address : sender.get();
      const char* fromName = code == c.selfSent ? "Unknown" : "Sender";
      EXPECT_EQ(text->Text().substr(0, text->Text().find(" [")),
                Formatted("%s (%p) -> Unknown (%p)", fromName, from, address))
          << code;
    }
  }
}

// A delivery may destroy the sender of messages still queued behind it (not
// through its last release), in its receiver or in the release of its
// packet after it: those messages still arrive, their sender unknown to the
// trace and untouched by their retirement.
TEST_F(MsgTest, SenderDestroyedByAnEarlierDeliveryOrItsPacketIsUnknownToTheLaterMessages) {
  struct Doomed : WipedOnDelete<Doomed> {
    Doomed() : WipedOnDelete(nullptr, "Doomed") {}
  };
  for (const bool byPacketRelease : {false, true}) {
    SCOPED_TRACE(byPacketRelease);
    SetTraceFlags(1);
    log_.clear();
    Records();
    auto* doomed = new (MORVANE_HERE) Doomed;
    ASSERT_NE(doomed, nullptr);
    doomed->AddRef();  // its owner's reference, never released
    const MsgTarget* address = doomed;
    auto target = NewRecorder(&log_, "Target");
    auto owner = NewRecorder(nullptr, "Owner");
    auto first = NewRecorder(nullptr, "First");
    if (byPacketRelease) {
      owner->onReleased = [&](Packet*) { delete doomed; };
    } else {
      target->onMessage = [&](Message* m) {
        if (m->code == 1) delete doomed;
      };
    }
    uint8_t buffer[2] = {};
    PostPacket(target.get(), first.get(), 1, new (MORVANE_HERE) Packet(buffer, 2, owner.get()));
    PostMessage(target.get(), doomed, 2, 0);
    PostMessage(target.get(), doomed, 3, 0);
    ASSERT_TRUE(RunWorkerUntilIdle());

    EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_TRUE(Doomed::Untouched());
    const auto texts = OfType(Records(), TRACE_TEXT_MSG);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1].Text(), Formatted("Unknown (%p) -> Target (%p) [0002,00000000,%p]", address, target.get(), nullptr));
    EXPECT_EQ(texts[2].Text(), Formatted("Unknown (%p) -> Target (%p) [0003,00000000,%p]", address, target.get(), nullptr));
    EXPECT_EQ(first->RefCount(), 1);
    EXPECT_EQ(MessagesInUse(), 0u);
    owner->onReleased = nullptr;
    SetTraceFlags(0);
  }
}

TEST_F(MsgTest, FreshPacketGoesAfterDeliveryUnlessTheReceiverKeepsIt) {
  auto owner = NewRecorder(nullptr, "Owner");
  auto target = NewRecorder(&log_);
  RefPtr<Packet> kept;
  target->onMessage = [&](Message* m) {
    if (m->code == 2) kept = m->packet;
  };
  uint8_t buffer[4] = {1, 2, 3, 4};
  PostPacket(target.get(), nullptr, 1, new (MORVANE_HERE) Packet(buffer, 4, owner.get()));
  PostPacket(target.get(), nullptr, 2, new (MORVANE_HERE) Packet(buffer, 4, owner.get()));
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_EQ(owner->released.size(), 1u);
  EXPECT_EQ(owner->released[0], log_[0].packet);
  kept.Reset();
  ASSERT_EQ(owner->released.size(), 2u);
  EXPECT_EQ(owner->released[1], log_[1].packet);
}

TEST_F(MsgTest, NullTargetIsIgnoredAndAFreshPacketDestroyed) {
  auto owner = NewRecorder(nullptr, "Owner");
  uint8_t buffer[2] = {};
  Packet* packet = new (MORVANE_HERE) Packet(buffer, 2, owner.get());
  PostPacket(nullptr, owner.get(), MSG_DATA_REQ, packet);
  ASSERT_EQ(owner->released.size(), 1u);
  EXPECT_EQ(owner->released[0], packet);
  EXPECT_FALSE(PostMessage(nullptr, owner.get(), MSG_CONNECT_REQ, 0));
  EXPECT_EQ(owner->RefCount(), 1);
  ASSERT_TRUE(RunWorkerUntilIdle());
}

// A caller that keeps count of its posts (LAPD does, to hold received
// frames behind them) counts only what was queued.
TEST_F(MsgTest, PostMessageSaysWhetherTheMessageWasQueued) {
  auto target = NewRecorder(&log_, "Target");
  EXPECT_TRUE(PostMessage(target.get(), nullptr, MSG_CONNECT_REQ, 7));
  MsgTarget* gone = target.get();
  target.Reset();  // the queued message keeps it until delivered
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].parameter, 7);
  EXPECT_FALSE(PostMessage(gone, nullptr, MSG_CONNECT_REQ, 8));
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(MsgTest, TargetWhoseLastHolderLetGoStillGetsItsMessagesThenGoes) {
  auto destroyed = std::make_shared<bool>(false);
  struct Mortal : Recorder {
    Mortal(std::vector<Delivery>* log, std::shared_ptr<bool> flag) : Recorder(log), flag(std::move(flag)) {}
    ~Mortal() override { *flag = true; }
    std::shared_ptr<bool> flag;
  };
  RefPtr<Mortal> target(new (MORVANE_HERE) Mortal(&log_, destroyed));
  PostMessage(target.get(), nullptr, 1, 0);
  PostMessage(target.get(), nullptr, 2, 0);
  target.Reset();
  EXPECT_FALSE(*destroyed);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{1, 2}));
  EXPECT_TRUE(*destroyed);
}

// A target destroyed while messages still name it (not through its last
// release): they are traced with the target unknown and dropped, and their
// packets released exactly once.
TEST_F(MsgTest, MessagesOfATargetThatIsDestroyedAreTracedAndDropped) {
  SetTraceFlags(1);
  auto owner = NewRecorder(nullptr, "Owner");
  uint8_t buffer[2] = {};
  Packet* packet = new (MORVANE_HERE) Packet(buffer, 2, owner.get());
  auto* doomed = new (MORVANE_HERE) Recorder(&log_, "Doomed");
  doomed->AddRef();  // its owner's reference, never released
  const auto* address = reinterpret_cast<const MsgTarget*>(static_cast<MsgTarget*>(doomed));
  PostPacket(doomed, owner.get(), MSG_DATA_REQ, packet);
  EXPECT_STREQ(MsgTarget::NameOf(address), "Doomed");
  delete doomed;
  EXPECT_STREQ(MsgTarget::NameOf(address), "Unknown");
  ASSERT_EQ(owner->released.size(), 1u);
  EXPECT_EQ(owner->RefCount(), 1);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(log_.empty());
  const auto texts = OfType(Records(), TRACE_TEXT_MSG);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Text(), Formatted("Owner (%p) -> Unknown (%p) [0008,00000000,%p]", owner.get(), reinterpret_cast<uintptr_t>(address), packet));
}

// A target destroyed (not through its last release) by another target's
// delivery while its own drain waits later in the same pass: the pass has
// taken that drain call already, yet never runs it, the message queued for
// the target is dropped with its sender's reference, and nothing touches
// the destroyed object again.
TEST_F(MsgTest, TargetDestroyedWhileItsDrainWaitsInTheRunningPassIsNeverDrained) {
  struct Doomed : WipedOnDelete<Doomed> {
    explicit Doomed(std::vector<Delivery>* log) : WipedOnDelete(log, "Doomed") {}
  };
  auto first = NewRecorder(&log_, "First");
  auto* doomed = new (MORVANE_HERE) Doomed(&log_);
  ASSERT_NE(doomed, nullptr);
  doomed->AddRef();  // its owner's reference, never released
  first->onMessage = [&doomed](Message*) { delete std::exchange(doomed, nullptr); };
  // Both drains are posted before the pass starts, the first target's first.
  PostMessage(first.get(), nullptr, 1, 0);
  PostMessage(doomed, first.get(), 2, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(doomed, nullptr);
  EXPECT_EQ(Codes(log_), std::vector<uint16_t>{1});
  EXPECT_TRUE(Doomed::Untouched());
  EXPECT_EQ(MessagesInUse(), 0u);
  EXPECT_EQ(first->RefCount(), 1) << "the dropped message's sender reference went back";
}

// A sender deleted while queued messages hold it: each of them, in any
// queue and also after another target's drain has ended, names it "Unknown"
// and leaves it untouched, while the messages around them keep their
// senders. The second round finds the message pool emptied by the first.
TEST_F(MsgTest, SenderDestroyedWhileHeldIsUnknownToEveryQueuedMessage) {
  SetTraceFlags(1);
  auto first = NewRecorder(&log_, "First");
  auto second = NewRecorder(&log_, "Second");
  auto survivor = NewRecorder(nullptr, "Survivor");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    log_.clear();
    auto* doomed = new (MORVANE_HERE) Recorder(nullptr, "Doomed");
    doomed->AddRef();  // its owner's reference, never released
    const MsgTarget* address = doomed;
    PostMessage(first.get(), doomed, 1, 0);
    PostMessage(first.get(), survivor.get(), 2, 0);
    PostMessage(second.get(), doomed, 3, 0);
    PostMessage(doomed, survivor.get(), 4, 0);
    delete doomed;
    ASSERT_TRUE(RunWorkerUntilIdle());
    EXPECT_EQ(MessagesInUse(), 0u);

    EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{1, 2, 3}));
    const auto texts = OfType(Records(), TRACE_TEXT_MSG);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0].Text(),
              Formatted("Survivor (%p) -> Unknown (%p) [0004,00000000,%p]", survivor.get(), address, nullptr));
    EXPECT_EQ(texts[1].Text(), Formatted("Unknown (%p) -> First (%p) [0001,00000000,%p]", address, first.get(), nullptr));
    EXPECT_EQ(texts[2].Text(),
              Formatted("Survivor (%p) -> First (%p) [0002,00000000,%p]", survivor.get(), first.get(), nullptr));
    EXPECT_EQ(texts[3].Text(),
              Formatted("Unknown (%p) -> Second (%p) [0003,00000000,%p]", address, second.get(), nullptr));
    EXPECT_EQ(survivor->RefCount(), 1);
  }
}

// Unload after the last delivery: what is still queued is freed with every
// reference it held, undelivered; a target only the messages held goes, and
// a message its destructor posts is dropped as well.
TEST_F(MsgTest, DropPostedMessagesFreesWhatIsQueuedAndTheTargetsOnlyMessagesHeld) {
  auto destroyed = std::make_shared<bool>(false);
  auto survivor = NewRecorder(&log_, "Survivor");
  struct Mortal : Recorder {
    Mortal(std::vector<Delivery>* log, std::shared_ptr<bool> flag, MsgTarget* next)
        : Recorder(log, "Mortal"), flag(std::move(flag)), next(next) {}
    ~Mortal() override {
      *flag = true;
      PostMessage(next, nullptr, 9, 0);
    }
    std::shared_ptr<bool> flag;
    MsgTarget* next;
  };
  auto owner = NewRecorder(nullptr, "Owner");
  uint8_t buffer[2] = {};
  Packet* packet = new (MORVANE_HERE) Packet(buffer, 2, owner.get());
  RefPtr<Mortal> mortal(new (MORVANE_HERE) Mortal(&log_, destroyed, survivor.get()));
  PostMessage(mortal.get(), survivor.get(), 1, 0);
  PostPacket(mortal.get(), nullptr, MSG_DATA_REQ, packet);
  PostMessage(survivor.get(), nullptr, 2, 0);
  mortal.Reset();

  EXPECT_EQ(DropPostedMessages(), 4u);
  EXPECT_TRUE(*destroyed);
  EXPECT_TRUE(log_.empty()) << "nothing is delivered";
  ASSERT_EQ(owner->released.size(), 1u);
  EXPECT_EQ(survivor->RefCount(), 1);
  EXPECT_EQ(DropPostedMessages(), 0u);
  EXPECT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(log_.empty()) << "the drains were cancelled with their messages";
}

// A drain cancelled with its target's messages is the same call when the
// target's next post links it again: every later message reaches its own
// target, in the order of the posts that started the drains.
TEST_F(MsgTest, TargetsWhoseMessagesWereDroppedGetTheirNextPostsDelivered) {
  auto a = NewRecorder(&log_, "A");
  auto b = NewRecorder(&log_, "B");
  PostMessage(a.get(), nullptr, 1, 0);
  PostMessage(b.get(), nullptr, 2, 0);
  ASSERT_EQ(DropPostedMessages(), 2u);
  PostMessage(b.get(), nullptr, 3, 0);
  PostMessage(a.get(), nullptr, 4, 0);
  PostMessage(b.get(), nullptr, 5, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  ASSERT_EQ(Codes(log_), (std::vector<uint16_t>{3, 5, 4}));
  EXPECT_EQ(log_[0].target, b.get());
  EXPECT_EQ(log_[1].target, b.get());
  EXPECT_EQ(log_[2].target, a.get());
}

// ---------------------------------------------------------------------------
// Traces

TEST_F(MsgTest, EveryDeliveryWritesTheMessageTextWhenTracing) {
  auto target = NewRecorder(&log_, "Target");
  auto sender = NewRecorder(nullptr, "Sender");
  PostMessage(target.get(), sender.get(), MSG_CONNECT_REQ, 5);  // flags 0: no text
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(OfType(Records(), TRACE_TEXT_MSG).empty());

  SetTraceFlags(1);
  PostMessage(target.get(), sender.get(), MSG_DISCONNECT_IND, 0x3301);
  PostMessage(target.get(), nullptr, 0x1234, -1);
  ASSERT_TRUE(RunWorkerUntilIdle());
  const auto texts = OfType(Records(), TRACE_TEXT_MSG);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text(), Formatted("Sender (%p) -> Target (%p) [0006,00003301,%p]", sender.get(), target.get(),
                                       nullptr));
  EXPECT_EQ(texts[1].Text(),
            Formatted("Unknown (%p) -> Target (%p) [1234,FFFFFFFF,%p]", nullptr, target.get(), nullptr));
}

// A drain reads the trace flags once: flags set while it delivers decide the
// texts of the next drain on (the text of the message being delivered is
// written already). Flags cleared keep every later text out at once.
TEST_F(MsgTest, TraceFlagsSetDuringADrainApplyFromTheNextDrainOn) {
  struct Case {
    const char* what;
    uint32_t before;
    uint32_t setByFirst;
    std::vector<uint16_t> traced;  // codes whose text is written
  };
  const Case cases[] = {
      {"switched on", 0, 1, {3}},
      {"switched off", 1, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = NewRecorder(&log_, "First");
    auto second = NewRecorder(&log_, "Second");
    first->onMessage = [&](Message* m) {
      if (m->code == 1) SetTraceFlags(c.setByFirst);
    };
    SetTraceFlags(c.before);
    Records();
    PostMessage(first.get(), nullptr, 1, 0);
    PostMessage(first.get(), nullptr, 2, 0);  // the same drain
    PostMessage(second.get(), nullptr, 3, 0);  // the next one
    ASSERT_TRUE(RunWorkerUntilIdle());
    std::vector<std::string> expected;
    for (uint16_t code : c.traced) {
      const MsgTarget* target = code == 3 ? second.get() : first.get();
      expected.push_back(Formatted("Unknown (%p) -> %s (%p) [%W,00000000,%p]", nullptr, target->ObjectName(), target,
                                   unsigned(code), nullptr));
    }
    std::vector<std::string> texts;
    for (const TraceEntry& e : OfType(Records(), TRACE_TEXT_MSG)) texts.push_back(e.Text());
    EXPECT_EQ(texts, expected);
    SetTraceFlags(0);
  }
}

struct DataReqCase {
  const char* name;
  uint32_t flags;
  uint16_t type;
  uint16_t limit;
  size_t expectedBytes;  // SIZE_MAX: no record
};

TEST_F(MsgTest, DataReqTracesTheChainWithTheTargetsTypeAndLimit) {
  const DataReqCase cases[] = {
      {"B channel, limit 64", 1, TRACE_B_TX, 64, 64},
      {"D channel, no limit", 1, TRACE_D_TX, 0, 90},
      {"B data off, B channel", 1 | TRACE_FLAG_NO_BDATA, TRACE_B_TX, 64, SIZE_MAX},
      {"B data off, D channel", 1 | TRACE_FLAG_NO_BDATA, TRACE_D_TX, 0, 90},
      {"trace off", 0, TRACE_D_TX, 0, SIZE_MAX},
      {"target without packet records", 1, 0, 0, SIZE_MAX},
  };
  for (const DataReqCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetTraceFlags(c.flags);
    auto channel = NewRecorder(&log_, "Channel", c.type, c.limit);
    Frame frame = ThreePacketFrame();
    PostPacket(channel.get(), nullptr, MSG_DATA_REQ, frame.head);
    ASSERT_TRUE(RunWorkerUntilIdle());
    const auto records = Records();
    std::vector<TraceEntry> packets;
    for (const TraceEntry& r : records) {
      if (r.type != TRACE_TEXT_MSG && r.type != TRACE_TEXT) packets.push_back(r);
    }
    if (c.expectedBytes == SIZE_MAX) {
      EXPECT_TRUE(packets.empty());
      continue;
    }
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].type, c.type);
    EXPECT_EQ(packets[0].Id(), LowId(channel.get()));
    EXPECT_EQ(packets[0].Body(), std::vector<uint8_t>(frame.all.begin(), frame.all.begin() + c.expectedBytes));
  }
}

// Receive errors are reported as general text, which is kept whatever the
// flags are, and always before the packet record.
TEST_F(MsgTest, DataIndReportsReceiveErrorsBeforeThePacketRecord) {
  struct Case {
    uint32_t flags;
    uint16_t status;
    const char* text;  // null: none
  };
  const Case cases[] = {
      {0, kReceiveOversized, "Oversized packet (%p)"}, {1, kReceiveOversized, "Oversized packet (%p)"},
      {0, kReceiveCrcError, "CRC error in packet (%p)"}, {1, kReceiveCrcError, "CRC error in packet (%p)"},
      {1, kReceiveGood, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " status " << c.status);
    SetTraceFlags(c.flags);
    auto layer2 = NewRecorder(&log_, "Layer2", TRACE_D_TX, 0);
    auto channel = NewRecorder(nullptr, "Channel", TRACE_B_TX, 4);
    uint8_t received[6] = {9, 8, 7, 6, 5, 4};
    PostPacket(layer2.get(), channel.get(), MSG_DATA_IND,
               new (MORVANE_HERE) Packet(received, 6, channel.get(), c.status));
    ASSERT_TRUE(RunWorkerUntilIdle());

    std::vector<TraceEntry> seen;
    for (const TraceEntry& r : Records()) {
      if (r.type != TRACE_TEXT_MSG) seen.push_back(r);
    }
    size_t next = 0;
    if (c.text) {
      ASSERT_GT(seen.size(), next);
      EXPECT_EQ(seen[next].type, TRACE_TEXT);
      EXPECT_EQ(seen[next].Text(), Formatted(c.text, channel.get()));
      ++next;
    }
    if (c.flags) {
      ASSERT_GT(seen.size(), next);
      EXPECT_EQ(seen[next].type, TRACE_B_RX);  // the sender's type + 1
      EXPECT_EQ(seen[next].Id(), LowId(channel.get()));
      EXPECT_EQ(seen[next].Body(), (std::vector<uint8_t>{9, 8, 7, 6}));  // the sender's limit
      ++next;
    }
    EXPECT_EQ(seen.size(), next);
  }
}

TEST_F(MsgTest, ChainRecordNeverClaimsMoreBytesThanTheChainHolds) {
  SetTraceFlags(1);
  auto channel = NewRecorder(&log_, "Channel", TRACE_D_TX, 0);
  auto* packet = new (MORVANE_HERE) DataPacket(nullptr, "abcd", 4);
  packet->SetInfo(500);  // a header stripped, or a status word in its place
  PostPacket(channel.get(), nullptr, MSG_DATA_REQ, packet);
  ASSERT_TRUE(RunWorkerUntilIdle());
  const auto records = OfType(Records(), TRACE_D_TX);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Body(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
}

// ---------------------------------------------------------------------------
// LayerObject

TEST_F(MsgTest, LayerObjectsNumberFrom0x80000001) {
  LayerObject::ResetIds();
  RefPtr<LayerObject> first(new (MORVANE_HERE) LayerObject("First", 0, 0));
  RefPtr<LayerObject> second(new (MORVANE_HERE) LayerObject("Second", 0, 0));
  EXPECT_EQ(first->Id(), 0x80000001u);
  EXPECT_EQ(second->Id(), 0x80000002u);
}

TEST_F(MsgTest, LayerObjectBaseBehaviour) {
  auto upper = NewRecorder(&log_, "Upper");
  RefPtr<LayerObject> layer(new (MORVANE_HERE) LayerObject("Layer", TRACE_D_TX, 0));
  EXPECT_EQ(layer->User(), nullptr);
  layer->SetUser(upper.get());
  EXPECT_EQ(layer->User(), upper.get());
  EXPECT_EQ(layer->IsConnected(), 0u);
  layer->ReportState(upper.get());
  layer->Close();
  EXPECT_EQ(upper->RefCount(), 1);  // the user is not counted
  EXPECT_STREQ(layer->ObjectName(), "Layer");

  PostMessage(layer.get(), upper.get(), MSG_CONNECT_REQ, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  const auto texts = OfType(Records(), TRACE_TEXT);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Text(), "MsgTarget::MessageProc");
}

// ---------------------------------------------------------------------------
// With the worker thread

class MsgWorkerTest : public MsgTest {
 protected:
  bool WithWorkerThread() const override { return true; }
};

TEST_F(MsgWorkerTest, HoldingTheDriverTaskKeepsDeliveryOut) {
  auto target = NewRecorder(&log_);
  HoldDriverTask();
  PostMessage(target.get(), nullptr, 7, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(log_.empty());
  ReleaseDriverTask();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(Codes(log_), (std::vector<uint16_t>{7}));
}

// Posters on several threads: each poster's messages arrive in its order,
// and no two MessageProcs ever run at the same time.
TEST_F(MsgWorkerTest, ConcurrentPostersDeliverOnePassAtATime) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> lastSeen(kThreads, -1);
  bool ordered = true;
  auto targets = std::vector<RefPtr<Recorder>>{NewRecorder(nullptr, "A"), NewRecorder(nullptr, "B")};
  for (auto& target : targets) {
    target->onMessage = [&](Message* m) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      const int thread = m->code, sequence = m->parameter;
      if (sequence <= lastSeen[thread]) ordered = false;
      lastSeen[thread] = sequence;
      inside.fetch_sub(1);
    };
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) PostMessage(targets[size_t(t % 2)].get(), nullptr, uint16_t(t), i);
    });
  }
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(ordered);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lastSeen[size_t(t)], kPerThread - 1);
}

}  // namespace
}  // namespace morvane
