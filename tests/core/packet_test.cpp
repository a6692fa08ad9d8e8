// ctest-labels: runtime mainroad
#include "morvane/core/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "morvane/core/packetpool.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/xstring.h"
#include "platform/pool.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using testing_support::DriverRuntimeTest;
using testing_support::NewRecorder;
using testing_support::Recorder;

// Counts how often each packet of a test is destroyed.
using Destructions = std::map<int, int>;

class CountedDataPacket : public DataPacket {
 public:
  CountedDataPacket(Destructions* log, int id, Packet* next, const void* data, uint16_t length)
      : DataPacket(next, data, length), log_(log), id_(id) {}
  ~CountedDataPacket() override { ++(*log_)[id_]; }

 private:
  Destructions* log_;
  int id_;
};

// A channel's buffer pool: hands out heap buffers and records what comes back.
class FakePool : public PacketPoolOwner {
 public:
  void* AllocBuffer(uint32_t size) override {
    if (refuse) return nullptr;
    sizes.push_back(size);
    auto* buffer = static_cast<uint8_t*>(newHelper(size ? size : 1, &LocalHeap, __FILE__, __LINE__));
    out.push_back(buffer);
    return buffer;
  }
  void FreeBuffer(void* buffer) override {
    returned.push_back(buffer);
    if (DriverLockHeld()) ++returnedUnderLock;
    FreeMemory(buffer);
  }

  bool refuse = false;
  std::vector<uint32_t> sizes;
  std::vector<void*> out;
  std::vector<void*> returned;
  // A channel's buffer may hold the last reference on the channel: it goes
  // back outside any hold of the lock.
  int returnedUnderLock = 0;
};

std::vector<uint8_t> BytesOf(const Packet* p) {
  return p->Data() ? std::vector<uint8_t>(p->Data(), p->Data() + p->Length()) : std::vector<uint8_t>{};
}

class PacketTest : public DriverRuntimeTest {
 protected:
  Destructions destroyed_;
};

// ---------------------------------------------------------------------------
// Data packets and chains

TEST_F(PacketTest, ChainOfThreeGoesWholeWithItsHead) {
  auto* tail = new (MORVANE_HERE) CountedDataPacket(&destroyed_, 3, nullptr, "ccc", 3);
  auto* middle = new (MORVANE_HERE) CountedDataPacket(&destroyed_, 2, tail, "bb", 2);
  RefPtr<Packet> head(new (MORVANE_HERE) CountedDataPacket(&destroyed_, 1, middle, "a", 1));
  EXPECT_EQ(head->Info(), 6);
  EXPECT_EQ(middle->Info(), 5);
  EXPECT_EQ(head->Next(), middle);
  EXPECT_EQ(middle->Next(), tail);
  EXPECT_EQ(head->ChainBytes(), 6u);
  head.Reset();
  EXPECT_EQ(destroyed_, (Destructions{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(PacketTest, ChainLinkHeldElsewhereOutlivesTheHead) {
  auto* tail = new (MORVANE_HERE) CountedDataPacket(&destroyed_, 3, nullptr, "ccc", 3);
  RefPtr<Packet> middle(new (MORVANE_HERE) CountedDataPacket(&destroyed_, 2, tail, "bb", 2));
  RefPtr<Packet> head(new (MORVANE_HERE) CountedDataPacket(&destroyed_, 1, middle.get(), "a", 1));
  head.Reset();
  EXPECT_EQ(destroyed_, (Destructions{{1, 1}}));
  EXPECT_EQ(BytesOf(middle->Next()), (std::vector<uint8_t>{'c', 'c', 'c'}));
  middle.Reset();
  EXPECT_EQ(destroyed_, (Destructions{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_F(PacketTest, AllocateCopiesClearsFlagsAndRechains) {
  uint8_t source[5] = {1, 2, 3, 4, 5};
  RefPtr<DataPacket> next(new (MORVANE_HERE) DataPacket(nullptr, "xy", 2));
  RefPtr<DataPacket> packet(new (MORVANE_HERE) DataPacket(nullptr, source, 5));
  EXPECT_NE(packet->Data(), source);
  source[0] = 99;
  EXPECT_EQ(BytesOf(packet.get()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  packet->SetFlags(kPacketNoConfirm | kPacketDiscarded);
  ASSERT_TRUE(Packet::Allocate(packet.get(), next.get(), nullptr, 3));
  EXPECT_EQ(BytesOf(packet.get()), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(packet->Flags(), 0);
  EXPECT_EQ(packet->Info(), 5);
  EXPECT_EQ(packet->Next(), next.get());
  EXPECT_EQ(next->RefCount(), 2);

  // Chained to itself it would never go: the link is refused.
  ASSERT_TRUE(Packet::Allocate(packet.get(), packet.get(), "z", 1));
  EXPECT_EQ(packet->Next(), nullptr);
  EXPECT_EQ(next->RefCount(), 1);
  EXPECT_EQ(packet->RefCount(), 1);
}

TEST_F(PacketTest, BufferPacketOwnsACopyAndTellsItsOwner) {
  auto owner = NewRecorder(nullptr, "Owner");
  uint8_t source[3] = {7, 8, 9};
  std::vector<uint8_t> seenAtRelease;
  owner->onReleased = [&](Packet* p) { seenAtRelease = BytesOf(p); };
  RefPtr<Packet> packet(new (MORVANE_HERE) BufferPacket(source, 3, owner.get()));
  EXPECT_NE(packet->Data(), source);
  EXPECT_EQ(packet->Info(), 3);
  const Packet* address = packet.get();
  packet.Reset();
  ASSERT_EQ(owner->released.size(), 1u);
  EXPECT_EQ(owner->released[0], address);
  EXPECT_EQ(seenAtRelease, (std::vector<uint8_t>{7, 8, 9}));  // told before the bytes went
}

TEST_F(PacketTest, BorrowedPacketTellsItsOwnerOnceAndNoOwnerThatHasGone) {
  uint8_t buffer[4] = {1, 2, 3, 4};
  auto owner = NewRecorder(nullptr, "Owner");
  RefPtr<Packet> packet(new (MORVANE_HERE) Packet(buffer, 4, owner.get(), kReceiveCrcError));
  EXPECT_EQ(packet->Data(), buffer);
  EXPECT_EQ(packet->Info(), kReceiveCrcError);
  EXPECT_EQ(owner->RefCount(), 1);  // the owner is not counted
  packet.Reset();
  EXPECT_EQ(owner->released.size(), 1u);

  RefPtr<Packet> orphan(new (MORVANE_HERE) Packet(buffer, 4, owner.get()));
  owner.Reset();  // the owner goes first
  orphan.Reset();  // and is not told
}

// ---------------------------------------------------------------------------
// Sub-packets

TEST_F(PacketTest, SubPacketSharesTheBytesAndKeepsItsSourceAlive) {
  auto link = NewRecorder(nullptr, "Link");
  auto* source = new (MORVANE_HERE) CountedDataPacket(&destroyed_, 1, nullptr, "\x01\x02\x03\x04\x05\x06", 6);
  RefPtr<Packet> sub(CreateSubPacket(source, 4 - 2, link.get(), 0x55));
  ASSERT_NE(sub.get(), nullptr);
  EXPECT_EQ(sub->Data(), source->Data() + 2);
  EXPECT_EQ(sub->Length(), 4);
  EXPECT_EQ(sub->Info(), 0x55);
  EXPECT_EQ(source->RefCount(), 1);  // the sub-packet's

  std::vector<uint8_t> seenAtRelease;
  link->onReleased = [&](Packet* p) {
    seenAtRelease = BytesOf(p);
    EXPECT_TRUE(destroyed_.empty()) << "the source went before the owner was told";
  };
  sub.Reset();
  EXPECT_EQ(seenAtRelease, (std::vector<uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(link->released.size(), 1u);
  EXPECT_EQ(destroyed_, (Destructions{{1, 1}}));
}

TEST_F(PacketTest, SubPacketOffsets) {
  struct Case {
    int offset;
    bool made;
    uint16_t length;
  };
  const Case cases[] = {{0, true, 5}, {4, true, 1}, {5, true, 0}, {6, false, 0}, {0xFFFF, false, 0}};
  RefPtr<Packet> source(new (MORVANE_HERE) DataPacket(nullptr, "hello", 5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    RefPtr<Packet> sub(CreateSubPacket(source.get(), uint16_t(c.offset), nullptr, 0));
    EXPECT_EQ(sub.get() != nullptr, c.made);
    if (sub) {
      EXPECT_EQ(sub->Length(), c.length);
    }
    EXPECT_EQ(source->RefCount(), c.made ? 2 : 1);
  }
  EXPECT_EQ(CreateSubPacket(nullptr, 0, nullptr, 0), nullptr);
}

// ---------------------------------------------------------------------------
// Pool packets

// What a user of a pool packet can see of it, but its bytes.
std::vector<uintptr_t> VisibleFields(const PoolDataPacket* p) {
  return std::vector<uintptr_t>{p->Length(), p->Info(), reinterpret_cast<uintptr_t>(p->Owner()),
                                p->Flags(),  p->Tag(1), p->Tag(2),
                                p->Tag(3),   reinterpret_cast<uintptr_t>(p->Next()),
                                reinterpret_cast<uintptr_t>(p->PoolOwner())};
}

TEST_F(PacketTest, AttachPointsAtTheBytesWithoutCopying) {
  uint8_t application[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(packet.get(), 0x0303, 8, application, 0x0101, 0x0202, nullptr);
  EXPECT_EQ(packet->Data(), application);
  EXPECT_EQ(packet->Length(), 8);
  EXPECT_EQ(packet->Info(), 8);
  EXPECT_EQ(packet->Tag(1), 0x0101);
  EXPECT_EQ(packet->Tag(2), 0x0202);
  EXPECT_EQ(packet->Tag(3), 0x0303);
  EXPECT_EQ(packet->PoolOwner(), nullptr);
  packet.Reset();  // attached bytes are the caller's: nothing is freed
  EXPECT_EQ(application[0], 1);
}

TEST_F(PacketTest, MakePrivateCopiesIntoThePoolOnceAndGivesTheBufferBack) {
  FakePool pool;
  uint8_t application[4] = {9, 8, 7, 6};
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(packet.get(), 0, 4, application, 0, 0, nullptr);

  ASSERT_TRUE(Packet::MakePrivate(packet.get(), &pool, 2048));
  ASSERT_EQ(pool.out.size(), 1u);
  EXPECT_EQ(pool.sizes[0], 2048u);  // the pool size of the connection
  EXPECT_EQ(packet->Data(), pool.out[0]);
  EXPECT_EQ(packet->PoolOwner(), &pool);
  application[0] = 0;
  EXPECT_EQ(BytesOf(packet.get()), (std::vector<uint8_t>{9, 8, 7, 6}));

  EXPECT_TRUE(Packet::MakePrivate(packet.get(), &pool, 2048));  // in a pool already
  EXPECT_EQ(pool.out.size(), 1u);
  packet.Reset();
  EXPECT_EQ(pool.returned, pool.out);
}

TEST_F(PacketTest, MakePrivateAsksForNoLessThanTheLength) {
  FakePool pool;
  uint8_t application[300] = {};
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(packet.get(), 0, 300, application, 0, 0, nullptr);
  ASSERT_TRUE(Packet::MakePrivate(packet.get(), &pool, 128));
  EXPECT_EQ(pool.sizes, (std::vector<uint32_t>{300}));
}

TEST_F(PacketTest, MakePrivateFailsWithoutAPoolBuffer) {
  FakePool pool;
  pool.refuse = true;
  uint8_t application[4] = {1, 2, 3, 4};
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(packet.get(), 0, 4, application, 0, 0, nullptr);
  EXPECT_FALSE(Packet::MakePrivate(packet.get(), &pool, 16));
  EXPECT_FALSE(Packet::MakePrivate(packet.get(), nullptr, 16));
  EXPECT_EQ(packet->Data(), application);
  EXPECT_EQ(packet->PoolOwner(), nullptr);
  packet.Reset();
  EXPECT_TRUE(pool.returned.empty());
}

TEST_F(PacketTest, AttachGivesBackAPoolBufferItHeld) {
  FakePool pool;
  uint8_t first[2] = {1, 2}, second[3] = {3, 4, 5};
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(packet.get(), 0, 2, first, 0, 0, nullptr);
  ASSERT_TRUE(Packet::MakePrivate(packet.get(), &pool, 0));
  Packet::Attach(packet.get(), 0, 3, second, 0, 0, nullptr);
  EXPECT_EQ(pool.returned, pool.out);
  EXPECT_EQ(pool.returnedUnderLock, 0);
  EXPECT_EQ(packet->Data(), second);
  packet.Reset();
  EXPECT_EQ(pool.returned.size(), 1u);
}

// A received block: the packet is built on a buffer of the channel's pool
// and must look as Attach and the setters leave a fresh packet; the owner
// is told before the buffer goes back, the buffer goes back once.
TEST_F(PacketTest, ReceivedPoolPacketLooksAttachedAndGivesItsBufferBack) {
  FakePool pool;
  auto owner = NewRecorder(nullptr, "Owner");
  const uint8_t bytes[4] = {9, 8, 7, 6};
  auto* buffer = static_cast<uint8_t*>(pool.AllocBuffer(4));
  auto* twinBuffer = static_cast<uint8_t*>(pool.AllocBuffer(4));
  std::memcpy(buffer, bytes, sizeof bytes);
  std::vector<uint8_t> seenAtRelease;
  owner->onReleased = [&](Packet* p) {
    if (p->Data() == buffer) seenAtRelease = BytesOf(p);
  };
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket(buffer, 3, &pool, owner.get(), kReceiveCrcError));
  RefPtr<PoolDataPacket> attached(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(attached.get(), 0, 3, twinBuffer, 0, 0, &pool);
  attached->SetOwner(owner.get());
  attached->SetInfo(kReceiveCrcError);
  EXPECT_EQ(packet->Data(), buffer);
  EXPECT_EQ(VisibleFields(packet.get()), VisibleFields(attached.get()));
  EXPECT_EQ(packet->Info(), kReceiveCrcError);
  EXPECT_EQ(packet->PoolOwner(), &pool);
  packet.Reset();
  EXPECT_EQ(owner->released.size(), 1u);
  EXPECT_EQ(seenAtRelease, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(pool.returned, (std::vector<void*>{buffer}));
  attached.Reset();
  EXPECT_EQ(pool.returned, (std::vector<void*>{buffer, twinBuffer}));
}

// A block to transmit built on the application's bytes: the packet must
// look as Attach leaves a fresh one without a pool owner, copy nothing,
// free nothing, and still move into a pool buffer when asked.
TEST_F(PacketTest, TransmitPoolPacketLooksAttachedAndKeepsTheCallersBytes) {
  FakePool pool;
  uint8_t application[5] = {1, 2, 3, 4, 5};
  RefPtr<PoolDataPacket> packet(new (MORVANE_HERE) PoolDataPacket(application, 5, 0x0101, 0x0202, 0x0303));
  RefPtr<PoolDataPacket> attached(new (MORVANE_HERE) PoolDataPacket);
  Packet::Attach(attached.get(), 0x0303, 5, application, 0x0101, 0x0202, nullptr);
  EXPECT_EQ(packet->Data(), application);
  EXPECT_EQ(VisibleFields(packet.get()), VisibleFields(attached.get()));

  ASSERT_TRUE(Packet::MakePrivate(packet.get(), &pool, 16));
  application[0] = 0;
  EXPECT_EQ(BytesOf(packet.get()), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  packet.Reset();
  attached.Reset();
  EXPECT_EQ(pool.returned, pool.out);  // the pool buffer once; the caller's bytes never
  EXPECT_EQ(application[1], 2);
}

// ---------------------------------------------------------------------------
// Frames of layer 3

TEST_F(PacketTest, MakePacketCopiesAndHoldsItsOwner) {
  auto owner = NewRecorder(nullptr, "Call");
  const uint8_t frame[] = {0x08, 0x01, 0x05};
  RefPtr<Packet> packet(MakePacket(owner.get(), frame, sizeof frame));
  ASSERT_NE(packet.get(), nullptr);
  EXPECT_EQ(BytesOf(packet.get()), (std::vector<uint8_t>{0x08, 0x01, 0x05}));
  EXPECT_EQ(packet->Info(), 3);
  EXPECT_EQ(packet->Next(), nullptr);
  EXPECT_EQ(owner->RefCount(), 2);
  packet.Reset();
  EXPECT_EQ(owner->RefCount(), 1);
  EXPECT_TRUE(owner->released.empty());  // held, not told

  const XString text = XString::FromBytes("\x08\x00\x62", 3);
  RefPtr<Packet> fromString(MakePacket(nullptr, text));
  ASSERT_NE(fromString.get(), nullptr);
  EXPECT_EQ(BytesOf(fromString.get()), (std::vector<uint8_t>{0x08, 0x00, 0x62}));
}

TEST_F(PacketTest, MakePacketRefusesWhatDoesNotFitAPacket) {
  auto owner = NewRecorder(nullptr, "Call");
  static const uint8_t big[0x10000] = {};
  EXPECT_EQ(MakePacket(owner.get(), big, sizeof big), nullptr);
  EXPECT_EQ(owner->RefCount(), 1);
  RefPtr<Packet> empty(MakePacket(owner.get(), nullptr, 0));
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(empty->Length(), 0);
}

// ---------------------------------------------------------------------------
// The packet pool

// What a heap block of `size` bytes adds to the heap's use.
uint32_t HeapShareOf(size_t size) {
  void* probe = AllocHeap(size, __FILE__, __LINE__);
  const uint32_t with = LocalHeap.CurUse();
  FreeMemory(probe);
  return with - LocalHeap.CurUse();
}

// Every variant is a pool node that counts in the heap's use as its heap
// block would, its bytes on top as before; every release gives the share
// back, and a freed node is the next one handed out, so a second round
// takes no new memory.
TEST_F(PacketTest, EveryVariantIsAPoolNodeCountedAsItsHeapBlockAndReusedWhenReleased) {
  const uint32_t perPacket = HeapShareOf(sizeof(DataPacket));
  ASSERT_GT(perPacket, 0u);
  uint8_t borrowed[40] = {};
  RefPtr<Packet> source(new (MORVANE_HERE) DataPacket(nullptr, "source", 6));
  struct Variant {
    const char* name;
    std::function<Packet*()> make;
    uint32_t share;  // the packet's and its own copy of the bytes
  };
  const uint32_t perShort = HeapShareOf(sizeof(ShortDataPacket));
  const uint8_t long40[40] = {};
  const Variant variants[] = {
      {"data", [] { return new (MORVANE_HERE) DataPacket(nullptr, "0123456789", 10); }, perPacket + HeapShareOf(10)},
      {"buffer", [] { return new (MORVANE_HERE) BufferPacket("0123456789", 10, nullptr); },
       perPacket + HeapShareOf(10)},
      {"borrowed", [&] { return new (MORVANE_HERE) Packet(borrowed, sizeof borrowed, nullptr); }, perPacket},
      {"pool data", [] { return new (MORVANE_HERE) PoolDataPacket(); }, perPacket},
      {"sub", [&] { return CreateSubPacket(source.get(), 2, nullptr, 0); }, perPacket},
      {"long frame", [&] { return MakePacket(nullptr, long40, sizeof long40); }, perPacket + HeapShareOf(40)},
      {"short frame", [] { return MakePacket(nullptr, "0123456789", 10); }, perShort},
  };
  const uint32_t tag = platform::PoolTag("HLVD");
  uint64_t systemAfterFirst = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Variant& variant : variants) {
      SCOPED_TRACE(variant.name);
      const uint32_t heapBefore = LocalHeap.CurUse();
      const size_t inUseBefore = PacketsInUse();
      Packet* first = variant.make();
      ASSERT_NE(first, nullptr);
      RefPtr<Packet> held(first);
      EXPECT_EQ(PacketsInUse(), inUseBefore + 1);
      EXPECT_EQ(LocalHeap.CurUse(), heapBefore + variant.share);
      held.Reset();
      EXPECT_EQ(PacketsInUse(), inUseBefore);
      EXPECT_EQ(LocalHeap.CurUse(), heapBefore);
      RefPtr<Packet> again(variant.make());
      EXPECT_EQ(again.get(), first) << "the node just freed comes back first";
    }
    if (round == 0) systemAfterFirst = platform::GetPoolTagStats(tag).bytesInUse;
  }
  EXPECT_EQ(platform::GetPoolTagStats(tag).bytesInUse, systemAfterFirst);
}

// Up to 32 bytes lie inside the packet, which then needs no heap block for
// them; from 33 on, and for none, the bytes are a heap block of their own as
// ever. Either way the bytes, the chain and the info word are the same.
TEST_F(PacketTest, ShortCopiesLieInsideThePacketUpTo32Bytes) {
  const uint32_t perShort = HeapShareOf(sizeof(ShortDataPacket));
  const uint32_t perPacket = HeapShareOf(sizeof(DataPacket));
  RefPtr<Packet> next(new (MORVANE_HERE) DataPacket(nullptr, "tail", 4));
  struct Case {
    uint16_t length;
    bool withData;
    bool isInline;
  };
  const Case cases[] = {{0, true, false},  {1, true, true},    {32, true, true},
                        {33, true, false}, {32, false, true},  {33, false, false}};
  for (const Case& c : cases) {
    for (Packet* chainTo : {static_cast<Packet*>(nullptr), next.get()}) {
      SCOPED_TRACE(::testing::Message() << c.length << (c.withData ? " bytes" : " zeros")
                                        << (chainTo ? " chained" : ""));
      std::vector<uint8_t> bytes(c.length);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xA0 + i);
      const std::vector<uint8_t> expected = c.withData ? bytes : std::vector<uint8_t>(c.length, 0);
      const uint32_t heapBefore = LocalHeap.CurUse();
      RefPtr<DataPacket> packet(NewDataPacket(chainTo, c.withData ? bytes.data() : nullptr, c.length));
      ASSERT_NE(packet.get(), nullptr);
      EXPECT_EQ(BytesOf(packet.get()), expected);
      EXPECT_EQ(packet->Length(), c.length);
      EXPECT_EQ(packet->Next(), chainTo);
      EXPECT_EQ(packet->Info(), c.length + (chainTo ? 4 : 0));
      const auto* object = reinterpret_cast<const uint8_t*>(packet.get());
      const bool inside = packet->Data() >= object && packet->Data() < object + sizeof(ShortDataPacket);
      EXPECT_EQ(inside, c.isInline);
      if (c.isInline) {
        EXPECT_EQ(LocalHeap.CurUse(), heapBefore + perShort);
      } else if (c.length != 0) {
        EXPECT_TRUE(DescribeHeapBlock(packet->Data()).allocated);
        EXPECT_EQ(LocalHeap.CurUse(), heapBefore + perPacket + HeapShareOf(c.length));
      } else {
        EXPECT_EQ(packet->Data(), nullptr);
      }
      packet.Reset();
      EXPECT_EQ(LocalHeap.CurUse(), heapBefore);
    }
  }
  EXPECT_EQ(next->RefCount(), 1) << "every chained packet let go of its link";
}

// Short copies move in pieces of a fixed size that overlap, so every length
// is a case of its own: each byte lands where it belongs, nothing is read
// beyond the source (the source is exactly as long as asked; the sanitizer
// trees catch a read past it), and zeros replace what the node held before.
TEST_F(PacketTest, ShortCopiesOfEveryLengthHoldExactlyTheirBytes) {
  struct Maker {
    const char* name;
    std::function<DataPacket*(const uint8_t*, uint16_t)> make;
  };
  const Maker makers[] = {
      {"NewDataPacket", [](const uint8_t* data, uint16_t n) { return NewDataPacket(nullptr, data, n); }},
      {"MakePacket", [](const uint8_t* data, uint16_t n) { return MakePacket(nullptr, data, n); }},
  };
  const std::vector<uint8_t> stale(ShortDataPacket::kInlineBytes, 0xEE);
  for (const Maker& maker : makers) {
    for (uint16_t n = 1; n <= ShortDataPacket::kInlineBytes; ++n) {
      SCOPED_TRACE(::testing::Message() << maker.name << ", " << n << " bytes");
      // The node just released is the next one handed out: it held stale bytes.
      RefPtr<DataPacket>(maker.make(stale.data(), uint16_t(stale.size()))).Reset();
      std::vector<uint8_t> bytes(n);
      for (uint16_t i = 0; i < n; ++i) bytes[i] = uint8_t(i + 1);
      RefPtr<DataPacket> copy(maker.make(bytes.data(), n));
      ASSERT_NE(copy.get(), nullptr);
      EXPECT_EQ(BytesOf(copy.get()), bytes);
      EXPECT_EQ(copy->Info(), n);
      copy.Reset();
      RefPtr<DataPacket>(maker.make(stale.data(), uint16_t(stale.size()))).Reset();
      RefPtr<DataPacket> zeros(maker.make(nullptr, n));
      ASSERT_NE(zeros.get(), nullptr);
      EXPECT_EQ(BytesOf(zeros.get()), std::vector<uint8_t>(n, 0));
    }
  }
}

// A short packet comes from a pool of its own size: released, it is the
// next one handed out; Allocate on it later moves its bytes to the heap.
TEST_F(PacketTest, ShortPacketIsReusedFromItsOwnPoolAndCanTakeLongerBytesLater) {
  const size_t inUse = PacketsInUse();
  DataPacket* first = MakePacket(nullptr, "abc", 3);
  RefPtr<Packet> held(first);
  EXPECT_EQ(PacketsInUse(), inUse + 1);
  RefPtr<Packet> other(new (MORVANE_HERE) DataPacket(nullptr, "0123456789", 10));
  held.Reset();
  RefPtr<DataPacket> again(MakePacket(nullptr, "xyz", 3));
  EXPECT_EQ(again.get(), first) << "the short node just freed, not the other pool's";

  const uint32_t heapBefore = LocalHeap.CurUse();
  uint8_t longer[50];
  std::memset(longer, 0x5A, sizeof longer);
  ASSERT_TRUE(Packet::Allocate(again.get(), nullptr, longer, sizeof longer));
  EXPECT_EQ(BytesOf(again.get()), std::vector<uint8_t>(sizeof longer, 0x5A));
  EXPECT_TRUE(DescribeHeapBlock(again->Data()).allocated);
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore + HeapShareOf(sizeof longer));
  ASSERT_TRUE(Packet::Allocate(again.get(), nullptr, "ab", 2));
  EXPECT_EQ(BytesOf(again.get()), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore + HeapShareOf(2));
}

// A class derived with members of its own has another size: it stays a heap
// block, and its release goes back to the heap, not to the pool.
TEST_F(PacketTest, DerivedPacketOfAnotherSizeIsAHeapBlock) {
  const size_t inUseBefore = PacketsInUse();
  const uint32_t heapBefore = LocalHeap.CurUse();
  auto* counted = new (MORVANE_HERE) CountedDataPacket(&destroyed_, 1, nullptr, "ab", 2);
  RefPtr<Packet> held(counted);
  EXPECT_EQ(PacketsInUse(), inUseBefore);
  EXPECT_TRUE(DescribeHeapBlock(counted).allocated);
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore + HeapShareOf(sizeof(CountedDataPacket)) + HeapShareOf(2));
  held.Reset();
  EXPECT_EQ(destroyed_[1], 1);
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore);
}

// A packet never released is still found at unload: the pool names it when
// its memory goes, and its share stays in the heap's use, which the heap's
// report at unload shows.
class PacketLeakTest : public PacketTest {
 protected:
  void TearDown() override {
    // Nothing can release the forgotten packet any more: its share is taken
    // off by hand so that the fixture's own leak check still holds.
    {
      DriverLockGuard lock;
      LocalHeap.RefundLocked(uint32_t(heap_detail::RequestWords(sizeof(DataPacket), heap_detail::Level()) * leaked_));
    }
    PacketTest::TearDown();
  }
  size_t leaked_ = 0;
};

// The forgotten packet's pool block stays allocated for good, on purpose:
// kept reachable here so that the leak sanitizer does not count it.
Packet* g_forgottenPacket = nullptr;

TEST_F(PacketLeakTest, PacketLeftInUseIsReportedAtReleaseAndStaysInTheHeapsUse) {
  const uint32_t heapBefore = LocalHeap.CurUse();
  Packet* leaked = new (MORVANE_HERE) PoolDataPacket();
  ASSERT_NE(leaked, nullptr);
  leaked->AddRef();
  leaked_ = 1;
  g_forgottenPacket = leaked;
  const uint32_t heapWithLeak = LocalHeap.CurUse();
  EXPECT_GT(heapWithLeak, heapBefore);
  ClearDebug();
  ReleasePacketPool();
  const auto lines = DebugLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "MORVANE Packet: 1 nodes still in use at release\n");
  EXPECT_EQ(LocalHeap.CurUse(), heapWithLeak) << "the leak check of the heap still sees it";
  EXPECT_EQ(PacketsInUse(), 0u) << "the pool starts over";
  ClearDebug();
}

}  // namespace
}  // namespace morvane
