// ctest-labels: busaccess device
// A USB board above the simulated bus, reached through its OSDevice and
// HardwareAdapter as the USB board drivers reach it: configuration and
// interface selection, the descriptors it refuses, vendor requests, the
// five pipe kinds moving data both ways through a loop device, the
// isochronous rhythm on the settable clock, a stalled pipe restarting by
// itself, closing, a device that vanishes in every pipe state, the
// deferral of requests while completions run, and the URB capture as
// tshark decodes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "tests/support/wait_until.h"
#include "tests/system/bus_env.h"

namespace morvane::testing {
namespace {

using platform::sim::LoopUsbModel;
using platform::sim::SimUsbDevice;

// The loop device, with a configuration descriptor a test may replace.
class ScriptedModel : public LoopUsbModel {
 public:
  std::vector<uint8_t> ConfigurationDescriptor() override {
    return descriptor.empty() ? LoopUsbModel::ConfigurationDescriptor() : descriptor;
  }
  std::vector<uint8_t> descriptor;
};

// Counts the owner's callbacks of a pipe.
struct Callbacks {
  static void Count(void* context) { ++static_cast<Callbacks*>(context)->count; }
  std::atomic<int> count{0};
};

class BusUsbTest : public BusDriverTest {
 protected:
  void SetUp() override {
    BusDriverTest::SetUp();
    usb_ = bus_->AddUsbDevice(&model_);
    device_ = AddAndStart(usb_->Pdo(), {});
    ASSERT_NE(device_, nullptr);
    board_ = BusBoard::last;
    ASSERT_NE(board_, nullptr);
  }
  void Start(uint8_t alternate = 0) { ASSERT_EQ(board_->UsbStart(0, alternate), platform::STATUS_SUCCESS); }
  USBPipe* Open(uint8_t endpoint, uint16_t packet, uint16_t packets, Callbacks* callbacks = nullptr) {
    USBPipe* pipe = board_->OpenPipe(endpoint, packet, packets, callbacks, callbacks ? &Callbacks::Count : nullptr);
    EXPECT_NE(pipe, nullptr);
    Settle();
    return pipe;
  }
  std::vector<std::vector<uint8_t>> ReadAll(USBPipe* pipe) {
    std::vector<std::vector<uint8_t>> units;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    while (pipe->Read(&data, &length)) units.emplace_back(data, data + length);
    return units;
  }

  ScriptedModel model_;
  SimUsbDevice* usb_ = nullptr;
  OSDevice* device_ = nullptr;
  BusBoard* board_ = nullptr;
};

TEST_F(BusUsbTest, StartSelectsTheConfigurationAndTheInterfaceSetting) {
  Start(1);
  EXPECT_TRUE(usb_->Configured());
  const platform::USBD_INTERFACE_INFORMATION* selected = device_->Usb().SelectedInterface();
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->InterfaceNumber, 0);
  EXPECT_EQ(selected->AlternateSetting, 1);
  ASSERT_EQ(selected->NumberOfPipes, 6u);
  EXPECT_EQ(selected->Pipes()[2].EndpointAddress, 0x02);
  EXPECT_EQ(selected->Pipes()[2].PipeType, platform::UsbdPipeTypeIsochronous);

  // The setting already selected sends nothing; another one does.
  const uint64_t before = usb_->UrbsSubmitted();
  EXPECT_EQ(device_->Usb().USBSetInterface(0, 1), platform::STATUS_SUCCESS);
  EXPECT_EQ(usb_->UrbsSubmitted(), before);
  EXPECT_EQ(device_->Usb().USBSetInterface(0, 0), platform::STATUS_SUCCESS);
  EXPECT_EQ(usb_->UrbsSubmitted(), before + 1);
  // A setting the device lacks.
  EXPECT_EQ(device_->Usb().USBSetInterface(0, 7), platform::STATUS_INSUFFICIENT_RESOURCES);

  EXPECT_EQ(board_->UsbStop(), platform::STATUS_SUCCESS);
  EXPECT_FALSE(usb_->Configured());
  EXPECT_EQ(device_->Usb().SelectedInterface(), nullptr);
  EXPECT_EQ(board_->OpenPipe(0x81, 64, 1, nullptr, nullptr), nullptr);
}

// Descriptors the device sends that do not add up are refused whole, and
// the start answers STATUS_INSUFFICIENT_RESOURCES without configuring.
TEST_F(BusUsbTest, ConfigurationDescriptorsThatDoNotAddUpAreRefused) {
  const std::vector<uint8_t> good = LoopUsbModel().ConfigurationDescriptor();
  auto withTotal = [](std::vector<uint8_t> d, size_t total) {
    d[2] = uint8_t(total);
    d[3] = uint8_t(total >> 8);
    return d;
  };
  std::vector<uint8_t> long255(255, 0);
  long255[0] = 9;
  long255[1] = 2;
  for (size_t at = 9; at + 3 <= 255; at += 3) long255[at] = 3, long255[at + 1] = 0x21;  // filler descriptors
  long255[252] = 3;
  long255[253] = 0x21;
  long255 = withTotal(long255, 255);
  std::vector<uint8_t> zeroLength = good;
  zeroLength[9 + 9] = 0;  // the first endpoint
  std::vector<uint8_t> overlong = good;
  overlong[good.size() - 7] = 40;  // the last endpoint claims more than is there
  std::vector<uint8_t> shortEndpoint = good;
  shortEndpoint[9 + 9] = 3;  // an endpoint of three bytes
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    platform::NTSTATUS status;
  };
  const Case cases[] = {
      {"well formed", good, platform::STATUS_SUCCESS},
      {"255 bytes", long255, platform::STATUS_INSUFFICIENT_RESOURCES},
      {"bLength 0", zeroLength, platform::STATUS_INSUFFICIENT_RESOURCES},
      {"a descriptor past the end", overlong, platform::STATUS_INSUFFICIENT_RESOURCES},
      {"an endpoint shorter than one", shortEndpoint, platform::STATUS_INSUFFICIENT_RESOURCES},
      {"total length above what came", withTotal(good, good.size() + 20), platform::STATUS_INSUFFICIENT_RESOURCES},
      {"total length below 9", withTotal(good, 8), platform::STATUS_INSUFFICIENT_RESOURCES},
      {"eight bytes", std::vector<uint8_t>(good.begin(), good.begin() + 8), platform::STATUS_INSUFFICIENT_RESOURCES},
      {"not a configuration", [&] { auto d = good; d[1] = 4; return d; }(), platform::STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModel model;
    model.descriptor = c.descriptor;
    SimUsbDevice* usb = bus_->AddUsbDevice(&model);
    AddAndStart(usb->Pdo(), {});
    ASSERT_NE(BusBoard::last, nullptr);
    EXPECT_EQ(BusBoard::last->UsbStart(0, 0), c.status);
    EXPECT_EQ(usb->Configured(), c.status == platform::STATUS_SUCCESS);
    Remove(usb->Pdo());
  }
}

TEST_F(BusUsbTest, VendorRequestsCarryTheirDataToTheDevice) {
  Start();
  const uint8_t data[] = {0x60};
  EXPECT_EQ(board_->UsbRequest(data, 1, 4, 0, 19, true), platform::STATUS_SUCCESS);
  EXPECT_EQ(board_->UsbRequest(nullptr, 0, 2, 3, 0, false), platform::STATUS_PENDING);
  Settle();
  const std::vector<LoopUsbModel::VendorCall> calls = model_.VendorCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request, 4);
  EXPECT_EQ(calls[0].index, 19);
  EXPECT_EQ(calls[0].data, std::vector<uint8_t>({0x60}));
  EXPECT_EQ(calls[1].request, 2);
  EXPECT_EQ(calls[1].value, 3);
  EXPECT_TRUE(calls[1].data.empty());
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
}

// A stopped device sends no vendor request (the answer is 0), and a board
// without a device gets STATUS_UNSUCCESSFUL or no pipe.
TEST_F(BusUsbTest, WithoutAStartedDeviceNothingIsSent) {
  Start();
  Pnp(usb_->Pdo(), platform::IRP_MN_STOP_DEVICE, nullptr);
  const uint64_t before = usb_->UrbsSubmitted();
  const uint8_t data[] = {1};
  EXPECT_EQ(device_->Usb().USBRequest(data, 1, 4, 0, 0, true), platform::STATUS_SUCCESS);
  EXPECT_EQ(device_->Usb().USBRequest(data, 1, 4, 0, 0, false), platform::STATUS_SUCCESS);
  EXPECT_EQ(board_->BusAccess(), nullptr);
  EXPECT_EQ(board_->UsbRequest(data, 1, 4, 0, 0, true), platform::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(board_->UsbStart(0, 0), platform::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(board_->UsbStop(), platform::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(board_->OpenPipe(0x81, 64, 1, nullptr, nullptr), nullptr);
  Settle();
  EXPECT_EQ(usb_->UrbsSubmitted(), before);
  EXPECT_TRUE(model_.VendorCalls().empty());
}

// 8 packets of 10 bytes: stride 12, and 8 requests whose start frames
// follow each other by 8 frames from the frame reported + 100. They ask
// for the next free frames, so the bus, like a host controller, takes
// those frames as a hint only and runs them from the next frame on.
TEST_F(BusUsbTest, IsochronousReadPipeAsksAHundredFramesOnAndRunsInItsOwnRhythm) {
  Start();
  const uint32_t reported = bus_->CurrentFrame();
  USBPipe* pipe = Open(0x82, 10, 8);
  EXPECT_EQ(pipe->Stride(), 12);
  EXPECT_EQ(pipe->PipeState(), USBPipe::kRunning);
  EXPECT_EQ(pipe->InFlight(), 8);
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 8; ++i) expected.push_back(reported + 100 + 8 * i);
  EXPECT_EQ(usb_->SubmittedStartFrames(0x82), expected);

  // Nothing comes back before the frames have passed; then one request
  // per 8 frames, each with its 8 (empty) packets.
  Advance(8);
  EXPECT_TRUE(ReadAll(pipe).empty());
  Advance(1);
  EXPECT_EQ(ReadAll(pipe).size(), 8u);
  Advance(7);
  EXPECT_TRUE(ReadAll(pipe).empty());
  Advance(1);
  EXPECT_EQ(ReadAll(pipe).size(), 8u);
  pipe->Close();
}

// 10,000 packets out through the loop and back in, in order.
TEST_F(BusUsbTest, TenThousandIsochronousPacketsComeBackInOrder) {
  Start();
  USBPipe* out = Open(0x02, 40, 8);
  USBPipe* in = Open(0x82, 40, 8);
  constexpr uint32_t kPackets = 10000;
  uint32_t written = 0, received = 0;
  bool inOrder = true;
  for (int round = 0; round < 4000 && received < kPackets; ++round) {
    while (written < kPackets) {
      uint8_t packet[40];
      const uint32_t length = 4 + written % 37;
      std::memset(packet, uint8_t(written), sizeof packet);
      std::memcpy(packet, &written, 4);
      if (!out->Write(packet, length)) break;
      ++written;
    }
    Advance(8, 8);
    for (const std::vector<uint8_t>& unit : ReadAll(in)) {
      if (unit.empty()) continue;
      uint32_t sequence = 0;
      std::memcpy(&sequence, unit.data(), 4);
      const bool right = sequence == received && unit.size() == 4 + received % 37 &&
                         (unit.size() == 4 || unit.back() == uint8_t(received));
      if (inOrder && !right)
        ADD_FAILURE() << "packet " << received << ": sequence " << sequence << ", " << unit.size() << " bytes";
      inOrder &= right;
      ++received;
    }
  }
  EXPECT_EQ(received, kPackets);
  EXPECT_TRUE(inOrder);
  out->Close();
  in->Close();
}

TEST_F(BusUsbTest, AMegabyteOfBulkDataGoesOutAndComesBack) {
  Start();
  USBPipe* out = Open(0x01, 4096, 1);
  USBPipe* in = Open(0x81, 4096, 1);
  constexpr size_t kTotal = 1 << 20;
  std::vector<uint8_t> sent(kTotal), got;
  for (size_t i = 0; i < kTotal; ++i) sent[i] = uint8_t(i * 7 + i / 251);
  size_t offset = 0;
  for (int round = 0; round < 1000 && got.size() < kTotal; ++round) {
    while (offset < kTotal && out->Write(sent.data() + offset, 4096)) offset += 4096;
    Settle();
    for (const std::vector<uint8_t>& unit : ReadAll(in)) got.insert(got.end(), unit.begin(), unit.end());
  }
  EXPECT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == sent);
  // A write larger than a request is refused, not cut.
  std::vector<uint8_t> tooLong(4097);
  EXPECT_FALSE(out->Write(tooLong.data(), uint32_t(tooLong.size())));
  out->Close();
  in->Close();
}

// An interrupt transfer of several chunks is read chunk by chunk, each
// with its own length: a short last chunk is never read past its data.
TEST_F(BusUsbTest, InterruptChunksKeepTheirOwnLengths) {
  Start();
  Callbacks callbacks;
  USBPipe* out = Open(0x03, 16, 4);
  USBPipe* in = Open(0x83, 16, 4, &callbacks);
  EXPECT_EQ(in->Stride(), 16);
  const uint32_t lengths[] = {16, 16, 5, 3, 16, 16, 16, 16, 7};
  // The chunks reach the device together, so that the transfers in take
  // them as the device groups them (a short chunk ends a transfer).
  usb_->HoldUrbs(platform::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  uint8_t mark = 0;
  for (uint32_t length : lengths) {
    uint8_t chunk[16];
    std::memset(chunk, ++mark, sizeof chunk);
    ASSERT_TRUE(out->Write(chunk, length));
  }
  ASSERT_TRUE(testing_support::WaitUntil([&] { return usb_->HeldUrbs() == std::size(lengths); }));
  usb_->ServeHeldUrbs();
  Settle();
  const std::vector<std::vector<uint8_t>> units = ReadAll(in);
  ASSERT_EQ(units.size(), std::size(lengths));
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i], std::vector<uint8_t>(lengths[i], uint8_t(i + 1)));
  }
  EXPECT_EQ(callbacks.count.load(), 4);  // {16,16,5} {3} {16,16,16,16} {7}
  out->Close();
  in->Close();
}

struct StallCase {
  const char* name;
  uint8_t endpoint;
  uint16_t packet;
  uint16_t packets;
  uint16_t inFlight;
};

class BusUsbStallTest : public BusUsbTest, public ::testing::WithParamInterface<StallCase> {};

// A stall on a running pipe: abort, reset, a fresh start frame, and all
// its requests in flight again.
TEST_P(BusUsbStallTest, AStalledPipeRestartsByItself) {
  const StallCase& c = GetParam();
  Start();
  USBPipe* pipe = Open(c.endpoint, c.packet, c.packets);
  ASSERT_EQ(pipe->InFlight(), c.inFlight);
  const uint64_t before = usb_->UrbsSubmitted();
  usb_->Stall(c.endpoint);
  Settle();
  EXPECT_EQ(pipe->PipeState(), USBPipe::kRunning);
  EXPECT_EQ(pipe->InFlight(), c.inFlight);
  EXPECT_EQ(usb_->UrbsInFlight(), c.inFlight);
  // Abort, reset, frame number, and every request once more.
  EXPECT_EQ(usb_->UrbsSubmitted(), before + 3 + c.inFlight);
  // It works again: a second stall restarts it once more.
  usb_->Stall(c.endpoint);
  Settle();
  EXPECT_EQ(pipe->PipeState(), USBPipe::kRunning);
  EXPECT_EQ(pipe->InFlight(), c.inFlight);
  pipe->Close();
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BusUsbStallTest,
                         ::testing::Values(StallCase{"isochronous", 0x82, 10, 8, 8},
                                           StallCase{"bulk", 0x81, 64, 1, 16},
                                           StallCase{"interrupt", 0x83, 16, 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Close waits until every request in flight has come back.
TEST_F(BusUsbTest, CloseWaitsForEveryRequest) {
  Start();
  USBPipe* pipe = Open(0x81, 64, 1);
  ASSERT_EQ(usb_->UrbsInFlight(), 16u);
  usb_->HoldUrbs(platform::URB_FUNCTION_ABORT_PIPE);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pipe->Close();
    closed = true;
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return usb_->HeldUrbs() == 1; }));
  Settle();
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(usb_->UrbsInFlight(), 17u);
  usb_->ServeHeldUrbs();
  closer.join();
  EXPECT_TRUE(closed.load());
  Settle();
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
  EXPECT_EQ(USBPipe::LivePipes(), 0u);
}

// A read resubmitted inside a completion waits for the completion's end; a
// Close on another thread meanwhile sends its abort behind it, so the
// abort finds it on the bus and the Close ends.
TEST_F(BusUsbTest, AnAbortNeverOvertakesARequestDeferredBeforeIt) {
  Start();
  struct Reader {
    USBPipe* pipe = nullptr;
    static void OnData(void* context) {
      uint8_t* data = nullptr;
      uint32_t length = 0;
      while (static_cast<Reader*>(context)->pipe->Read(&data, &length)) {
      }
    }
  } reader;
  reader.pipe = board_->OpenPipe(0x81, 64, 1, &reader, &Reader::OnData);
  ASSERT_NE(reader.pipe, nullptr);
  Settle();
  // The resubmitted read is held at the bus's door, on the completion's
  // own thread, until the Close has sent its abort.
  std::atomic<bool> armed{true}, holding{false}, release{false};
  usb_->ObserveSubmissions([&](const platform::URB* urb) {
    if (urb->UrbHeader.Function != platform::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || !armed.exchange(false)) return;
    holding = true;
    while (!release) std::this_thread::yield();
  });
  // Data for one of the waiting reads: its completion reads it and sends
  // the request down again, deferred to the completion's end.
  model_.Out(0x01, reinterpret_cast<const uint8_t*>("y"), 1);
  usb_->Kick();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return holding.load(); }));
  const int sleepers = platform::TestClock::BlockedWaiters();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    reader.pipe->Close();
    closed = true;
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return platform::TestClock::BlockedWaiters() > sleepers; }));
  release = true;
  const bool ended = testing_support::WaitUntil([&] { return closed.load(); });
  EXPECT_TRUE(ended) << "the abort overtook the deferred read, which nothing cancels";
  if (!ended) usb_->Unplug();
  closer.join();
  usb_->ObserveSubmissions(nullptr);
  Settle();
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
}

struct UnplugCase {
  const char* name;
  uint8_t endpoint;
  int32_t holdFunction;  // where the pipe is stopped, -1 none
  bool stall;
  uint16_t state;  // the pipe's state when the device goes
};

class BusUsbUnplugTest : public BusUsbTest, public ::testing::WithParamInterface<UnplugCase> {};

// The device vanishes with the pipe in each of its states: the pipe ends
// in state 6 (or closes from state 0), and once closed nothing of it is
// left, in the driver or on the bus.
TEST_P(BusUsbUnplugTest, AVanishedDeviceLeavesNothingBehind) {
  const UnplugCase& c = GetParam();
  Start();
  if (c.holdFunction >= 0) usb_->HoldUrbs(uint16_t(c.holdFunction));
  USBPipe* pipe = Open(c.endpoint, 16, 4);
  if (c.stall) {
    usb_->Stall(c.endpoint);
    Settle();
  }
  ASSERT_EQ(pipe->PipeState(), c.state);
  usb_->Unplug();
  usb_->ServeHeldUrbs();
  Settle();
  if (c.state != USBPipe::kOpened) {
    EXPECT_EQ(pipe->PipeState(), USBPipe::kClosing);
  }
  EXPECT_EQ(pipe->InFlight(), 0);
  uint8_t byte = 0;
  EXPECT_FALSE(pipe->Write(&byte, 1) && c.state != USBPipe::kOpened);
  pipe->Close();
  Settle();
  EXPECT_EQ(usb_->UrbsInFlight(), 0u);
  EXPECT_EQ(USBPipe::LivePipes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    States, BusUsbUnplugTest,
    ::testing::Values(UnplugCase{"opened", 0x02, -1, false, USBPipe::kOpened},
                      UnplugCase{"starting", 0x82, platform::URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, false,
                                 USBPipe::kStarting},
                      UnplugCase{"running", 0x81, -1, false, USBPipe::kRunning},
                      UnplugCase{"halted", 0x83, platform::URB_FUNCTION_ABORT_PIPE, true, USBPipe::kHalted},
                      UnplugCase{"resetting", 0x81, platform::URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, true,
                                 USBPipe::kResetting}),
    [](const auto& info) { return std::string(info.param.name); });

// Pipes of one device complete while others submit, from their callbacks
// and from another thread: no request reaches the bus from inside a
// completion's processing; they wait for its end.
struct Relay {
  USBPipe* in = nullptr;
  USBPipe* out = nullptr;
  SimUsbDevice* usb = nullptr;
  std::atomic<uint32_t> relayed{0};
  std::atomic<std::thread::id> busThread{};
  static void OnData(void* context) {
    auto* relay = static_cast<Relay*>(context);
    relay->busThread = std::this_thread::get_id();
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // From inside the completion: the interrupt chunks go out again on the
    // isochronous pipe, whose requests must wait for the completion's end.
    while (relay->in->Read(&data, &length)) {
      if (relay->out->Write(data, length < 40 ? length : 40)) ++relay->relayed;
    }
  }
};

TEST_F(BusUsbTest, NoRequestReachesTheBusWhileACompletionIsProcessed) {
  Start();
  std::atomic<int> insideProcessing{0};
  std::atomic<uint64_t> seen{0};
  UsbDevice& usbDevice = device_->Usb();
  Relay relay;
  // A submission from the bus's own completion thread while a completion
  // is being processed is one that skipped the deferral (other threads may
  // submit at any time: their requests cross a completion legitimately).
  usb_->ObserveSubmissions([&](const platform::URB*) {
    ++seen;
    if (std::this_thread::get_id() == relay.busThread.load() && usbDevice.CompletionsBeingProcessed() > 0)
      ++insideProcessing;
  });
  relay.usb = usb_;
  relay.out = Open(0x02, 40, 4);
  USBPipe* bulkOut = Open(0x01, 64, 1);
  USBPipe* bulkIn = Open(0x81, 64, 1);
  USBPipe* intOut = Open(0x03, 16, 4);
  relay.in = board_->OpenPipe(0x83, 16, 4, &relay, &Relay::OnData);
  ASSERT_NE(relay.in, nullptr);
  Settle();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint8_t chunk[64];
    for (uint32_t i = 0; i < 3000 && !stop; ++i) {
      std::memset(chunk, uint8_t(i), sizeof chunk);
      while (!bulkOut->Write(chunk, 64) && !stop) std::this_thread::yield();
      while (!intOut->Write(chunk, 16) && !stop) std::this_thread::yield();
    }
  });
  uint32_t bulkBytes = 0;
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    platform::TestClock::AdvanceMs(1);
    bus_->Settle();
    for (const std::vector<uint8_t>& unit : ReadAll(bulkIn)) bulkBytes += uint32_t(unit.size());
    return bulkBytes >= 3000u * 64;
  }));
  stop = true;
  writer.join();
  Settle();
  EXPECT_EQ(bulkBytes, 3000u * 64);
  EXPECT_GT(relay.relayed.load(), 0u);
  EXPECT_GT(seen.load(), 3000u);
  EXPECT_EQ(insideProcessing.load(), 0);
  for (USBPipe* pipe : {relay.in, relay.out, bulkOut, bulkIn, intOut}) pipe->Close();
  usb_->ObserveSubmissions(nullptr);
}

// Every URB of a session goes to the capture, which tshark decodes with
// no malformed or warning entry; the descriptors show as configuration,
// interface and endpoint descriptors, the isochronous packets with their
// frames.
TEST_F(BusUsbTest, TheUrbCaptureDecodesInTshark) {
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "busaccess";
  std::filesystem::create_directories(dir);
  const std::string capture = (dir / "usb-urbs.pcapng").string();
  ASSERT_TRUE(bus_->CaptureUsb(capture));
  Start(1);
  const uint8_t data[] = {9};
  EXPECT_EQ(board_->UsbRequest(data, 1, 0, 9, 1, true), platform::STATUS_SUCCESS);
  USBPipe* isoOut = Open(0x02, 10, 4);
  USBPipe* isoIn = Open(0x82, 10, 4);
  USBPipe* bulkOut = Open(0x01, 64, 1);
  USBPipe* bulkIn = Open(0x81, 64, 1);
  USBPipe* intIn = Open(0x83, 16, 2);
  for (uint8_t i = 0; i < 8; ++i) {
    const uint8_t packet[10] = {i, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    isoOut->Write(packet, 3 + i);
  }
  bulkOut->Write("bulk data", 9);
  Advance(120, 4);
  ReadAll(isoIn);
  ReadAll(bulkIn);
  usb_->Stall(0x83);
  Settle();
  for (USBPipe* pipe : {isoOut, isoIn, bulkOut, bulkIn, intIn}) pipe->Close();
  board_->UsbStop();
  bus_->StopCapture();

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  auto run = [](const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
    return text;
  };
  const std::string problems =
      run("tshark -r " + capture + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' 2>/dev/null");
  EXPECT_EQ(problems, "");
  const std::string detail = run("tshark -r " + capture + " -V 2>/dev/null");
  for (const char* expected :
       {"CONFIGURATION DESCRIPTOR", "INTERFACE DESCRIPTOR", "ENDPOINT DESCRIPTOR", "URB_FUNCTION_ISOCH_TRANSFER",
        "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER", "URB_FUNCTION_VENDOR_DEVICE", "URB_FUNCTION_ABORT_PIPE",
        "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL", "URB_FUNCTION_SELECT_CONFIGURATION",
        "Endpoint: 0x82, Direction: IN", "Endpoint: 0x02, Direction: OUT", "Endpoint: 0x83, Direction: IN",
        "URB transfer type: URB_ISOCHRONOUS", "URB transfer type: URB_INTERRUPT", "URB transfer type: URB_BULK",
        "Isochronous transfer number of packets: 4", "USB isochronous packet", "ISO Data length: 0x00000007"}) {
    EXPECT_NE(detail.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace morvane::testing
