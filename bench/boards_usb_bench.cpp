// One millisecond of each USB S0 adapter's packet work, in F7 with both B
// channels transparent and switched on, as in a call; the pipe completion
// holds DriverLock for the whole packet: the counter "lock_hold_ns" is that
// hold per packet.
// - "Velmora Pipit": an IN packet of eight IOM-2 frames answered in place
//   (ProcessFrames of 8 frames inside HandleDataPacket), the D channel
//   through its HDLC handler bit by bit.
// - "Velmora Pipit 2": an IN packet with three sections (8 octets of B1 and
//   of B2, 2 of D) answered with the OUT packet (ExchangePacket, as OnDataIn
//   runs it for each packet), the D channel through its packet handler.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "morvane/boards/quenbox.h"
#include "morvane/boards/velmorausb.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

constexpr size_t kRowPipit = 42;
constexpr size_t kRowPipit2 = 65;

class BenchPipit : public UsbS0Controller {
 public:
  explicit BenchPipit(const AdapterContext& context) : RefObject(kName), UsbS0Controller(context) {}
  void WriteRegister(uint8_t, uint8_t) override {}
  bool PutPacket(const uint8_t*, uint32_t) override { return true; }
};

class BenchPipit2 : public PICUSBController {
 public:
  explicit BenchPipit2(const AdapterContext& context) : RefObject("Velmora Pipit 2"), PICUSBController(context) {}
  void VendorRequest(uint8_t, uint16_t, uint16_t) override {}
};

class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Sink"), MsgTarget("Sink", 0, 0) {}
  void MessageProc(Message*) override {}
};

// The board of `row`, built once for the run, with its D channel open in
// HDLC and both B channels transparent on slots 1 and 2.
template <class Board>
Board* OpenBoard(size_t row) {
  testing_support::StartInlineRuntime({.debugPrint = false});
  static Board* board = new (MORVANE_HERE) Board(testing::TestDevice::ContextFor(row, 0x10, 0));
  static RefPtr<Sink> sink(new (MORVANE_HERE) Sink());
  board->D()->SetActive(1);
  board->D()->EnableChannel(kB1Hdlc, 8, 300, sink.get());
  for (unsigned b = 0; b < 2; ++b) {
    BChannel* channel = board->B(b);
    channel->SetActive(1);
    channel->EnableChannel(kB1Transparent, 8, 300, sink.get());
    channel->SetSlot(uint16_t(b + 1));
  }
  return board;
}

// Times `packetWork` under DriverLock, the tasks it queues run outside the
// timing; the hold per packet goes into "lock_hold_ns". The B channels are
// switched off afterwards.
template <class Board, class Work>
void MeasurePackets(benchmark::State& state, Board* board, Work packetWork) {
  std::chrono::nanoseconds held{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      DriverLockGuard lock;
      packetWork();
    }
    held += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    testing_support::RunTasksUntilIdle();
    state.ResumeTiming();
  }
  state.counters["lock_hold_ns"] = double(held.count()) / double(state.iterations());
  for (unsigned b = 0; b < 2; ++b) {
    board->B(b)->SetSlot(BChannel::kUnbound);
    board->B(b)->SetActive(0);
  }
}

void BM_PipitPacket(benchmark::State& state) {
  BenchPipit* pipit = OpenBoard<BenchPipit>(kRowPipit);
  {
    DriverLockGuard lock;
    pipit->SetOutReady();
    pipit->SetNotReady(0);
    for (uint16_t e : {0, 17, 20}) pipit->OnLayer1State(e);
  }
  uint8_t packet[UsbS0Controller::kPacket] = {32};
  for (unsigned i = 0; i < 8; ++i) {
    packet[1 + 4 * i] = uint8_t(i);
    packet[2 + 4 * i] = uint8_t(0x80 + i);
    packet[3 + 4 * i] = 0xFF;
    packet[4 + 4 * i] = IomController::Reverse(0xC0 | (12 << 2) | 3);
  }
  MeasurePackets(state, pipit, [&] { pipit->HandleDataPacket(packet, sizeof packet); });
}
BENCHMARK(BM_PipitPacket);

void BM_Pipit2Packet(benchmark::State& state) {
  BenchPipit2* pipit = OpenBoard<BenchPipit2>(kRowPipit2);
  pipit->OnLayer1State(7);
  // State 7, byte 1 unused, B1 and B2 of 8 octets, 2 octets of D.
  uint8_t packet[PICUSBController::kPacket] = {0x70, 0, 8};
  uint32_t length = 3;
  for (unsigned i = 0; i < 8; ++i) packet[length++] = uint8_t(i);
  packet[length++] = 8;
  for (unsigned i = 0; i < 8; ++i) packet[length++] = uint8_t(0x80 + i);
  packet[length++] = 2;
  packet[length++] = 0x02;
  packet[length++] = 0x01;
  uint8_t answer[PICUSBController::kPacket];
  MeasurePackets(state, pipit, [&] { benchmark::DoNotOptimize(pipit->ExchangePacket(packet, length, answer)); });
}
BENCHMARK(BM_Pipit2Packet);

}  // namespace
}  // namespace morvane
