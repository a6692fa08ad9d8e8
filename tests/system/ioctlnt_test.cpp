// ctest-labels: device mainroad
// The control device's CAPI request road in-process: handles register and
// release CAPI 2.0 applications, put messages by write and by
// IOCTL_CAPI_PUT_MESSAGE, get them by IOCTL_CAPI_GET_MESSAGE and by READ,
// and wait for them; DATA_B3 data travel behind the messages through the
// handle's pool; waiting requests complete when a message arrives and are
// cancelled by cleanup; kernel clients get and put by address; and hostile
// requests get a status, never a crash.
#include "morvane/system/ioctlnt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "morvane/orlune/driver.h"
#include "platform/thread.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;
using platform::FILE_OBJECT;
using platform::IRP;
using platform::NTSTATUS;

constexpr const char kLink[] = "\\DosDevices\\CAPITEST";

// Lets every queued row and every deferred completion run.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    platform::FlushWorkItems();
    RunWorkerUntilIdle();
  }
}

// One request for a handle: its output buffer and how it completed.
struct Sent {
  IRP* irp = nullptr;
  Bytes output;
  std::atomic<int> calls{0};
  NTSTATUS status = 0;
  uint64_t information = 0;

  // A request that still waits (a test that failed) is cancelled first:
  // its IRP must not be freed under the device.
  ~Sent() {
    if (irp && !Done()) {
      platform::IoCancelIrp(irp);
      Settle();
    }
    platform::IoFreeIrp(irp);
  }
  bool Done() const { return calls.load() == 1; }
  Bytes Output() const { return Bytes(output.begin(), output.begin() + ptrdiff_t(information)); }
  uint32_t Dword(size_t offset) const { return U32(output.data() + offset); }
};

void RecordDone(IRP* irp, void* context) {
  auto* sent = static_cast<Sent*>(context);
  sent->status = irp->IoStatus.Status;
  sent->information = irp->IoStatus.Information;
  sent->calls.fetch_add(1);
}

// An open handle of the control device, as a program holds one.
class Handle {
 public:
  Handle() {
    EXPECT_EQ(platform::IoOpenDevice(kLink, &file_), platform::STATUS_SUCCESS);
    EXPECT_EQ(Call(platform::IRP_MJ_CREATE)->status, platform::STATUS_SUCCESS);
  }
  ~Handle() { Close(); }

  void Close() {
    if (!file_) return;
    Call(platform::IRP_MJ_CLEANUP);
    Call(platform::IRP_MJ_CLOSE);
    platform::IoCloseFileObject(file_);
    file_ = nullptr;
  }

  // Sends without waiting for the answer.
  std::unique_ptr<Sent> Send(uint8_t major, uint32_t code = 0, const Bytes& input = {}, uint32_t outputLength = 0) {
    auto sent = Start(major, code, input, outputLength);
    Settle();
    return sent;
  }
  // Sends and runs the request, but not the driver's deferred calls: what
  // the request posted to the worker still waits there.
  std::unique_ptr<Sent> Start(uint8_t major, uint32_t code, const Bytes& input, uint32_t outputLength) {
    auto sent = std::make_unique<Sent>();
    sent->output.assign(outputLength, 0xEE);
    sent->irp = platform::IoBuildHandleRequest(file_, major, code, input.data(), uint32_t(input.size()),
                                               sent->output.data(), outputLength);
    sent->irp->CompletionRoutine = RecordDone;
    sent->irp->CompletionContext = sent.get();
    platform::IoCallHandleDevice(file_, sent->irp);
    platform::FlushWorkItems();
    return sent;
  }
  std::unique_ptr<Sent> Call(uint8_t major, uint32_t code = 0, const Bytes& input = {}, uint32_t outputLength = 0) {
    auto sent = Send(major, code, input, outputLength);
    EXPECT_TRUE(sent->Done()) << "major " << int(major) << " code " << std::hex << code;
    return sent;
  }
  std::unique_ptr<Sent> Control(uint32_t code, const Bytes& input, uint32_t outputLength) {
    return Send(platform::IRP_MJ_DEVICE_CONTROL, code, input, outputLength);
  }

  // IOCTL_CAPI_REGISTER: {info, application id}.
  std::pair<uint32_t, uint32_t> Register(uint32_t connections = 2, uint32_t blocks = 7, uint32_t length = 512) {
    auto sent = Control(IOCTL_CAPI_REGISTER, Join({Le32(1024), Le32(connections), Le32(blocks), Le32(length)}), 8);
    EXPECT_EQ(sent->status, platform::STATUS_SUCCESS);
    if (sent->information != 8) return {0xFFFF, 0};
    if (sent->Dword(0) == 0) applId = uint16_t(sent->Dword(4));
    return {sent->Dword(0), sent->Dword(4)};
  }
  // IOCTL_CAPI_PUT_MESSAGE: the info.
  uint32_t Put(const Bytes& message, const Bytes& data = {}) {
    auto sent = Control(IOCTL_CAPI_PUT_MESSAGE, Join({Le32(0), message, data}), 4);
    EXPECT_EQ(sent->status, platform::STATUS_SUCCESS);
    return sent->information == 4 ? sent->Dword(0) : 0xFFFFFFFF;
  }
  // IOCTL_CAPI_GET_MESSAGE: the message (with its data), or the info as
  // four bytes.
  Bytes Get(uint32_t room = 4096) {
    auto sent = Control(IOCTL_CAPI_GET_MESSAGE, Le32(0), room);
    EXPECT_EQ(sent->status, platform::STATUS_SUCCESS);
    return sent->Output();
  }
  Application* App() const {
    ApplicationHandle* record = CapiControlDevice::FindHandle(file_);
    return record ? record->GetApplication() : nullptr;
  }
  ApplicationHandle* Record() const { return CapiControlDevice::FindHandle(file_); }
  FILE_OBJECT* File() const { return file_; }

  uint16_t applId = 0;

 private:
  FILE_OBJECT* file_ = nullptr;
};

Fetched AsFetched(const Bytes& bytes) {
  Fetched f;
  if (bytes.size() >= 8) f.bytes.assign(bytes.begin(), bytes.begin() + U16(bytes.data()));
  return f;
}

class ControlDeviceTest : public ConnectionTest {
 protected:
  ControlDeviceTest() {
    for (auto& dispatch : driver_.MajorFunction) dispatch = DispatchIrp;
    device_ = CreateCapiControlDevice(&driver_, "CAPITEST");
  }
  void TearDown() override {
    ConnectionTest::TearDown();
    handles_.clear();
    Settle();
    EXPECT_EQ(LiveApplicationHandles(), 0);
    if (device_) device_->Release();
  }

  Handle& Open() {
    handles_.push_back(std::make_unique<Handle>());
    return *handles_.back();
  }

  // Two registered handles with a call and a B3 connection between them
  // over back-to-back virtual channels, everything put and got through the
  // device.
  struct Pair {
    Handle* a = nullptr;
    Handle* b = nullptr;
    uint32_t ncciA = 0;
    uint32_t ncciB = 0;
    BChannel* channelA = nullptr;
    BChannel* channelB = nullptr;
  };
  Pair Connect(uint32_t connections) {
    Pair p;
    p.a = &Open();
    p.b = &Open();
    p.a->Register(connections, 7, 512);
    p.b->Register(connections, 7, 512);
    const uint16_t a = p.a->applId;
    const uint16_t b = p.b->applId;
    EXPECT_EQ(p.a->Put(ConnectReq(a, 1, 1, BProtocolStruct(0, 1, 0), AdditionalInfo(VirtualChannelInfo()))), 0u);
    EXPECT_EQ(p.b->Put(ConnectReq(b, 1, 1, BProtocolStruct(0, 1, 0, 2), AdditionalInfo(VirtualChannelInfo()))), 0u);
    const Fetched connA = AsFetched(p.a->Get());
    const Fetched connB = AsFetched(p.b->Get());
    EXPECT_EQ(AsFetched(p.a->Get()).Command(), kConnectActiveInd);
    EXPECT_EQ(AsFetched(p.b->Get()).Command(), kConnectActiveInd);
    const Fetched b3Ind = AsFetched(p.b->Get());
    EXPECT_EQ(b3Ind.Command(), kConnectB3Ind);
    if (connA.bytes.empty() || connB.bytes.empty() || b3Ind.bytes.empty()) return p;
    p.ncciB = b3Ind.Address();
    EXPECT_EQ(p.b->Put(ConnectB3Resp(b, 2, p.ncciB, 0)), 0u);
    EXPECT_EQ(p.a->Put(AddressAndStruct(a, kConnectB3Req, 2, connA.Address())), 0u);
    const Fetched b3Conf = AsFetched(p.a->Get());
    EXPECT_EQ(b3Conf.Command(), kConnectB3Conf);
    p.ncciA = b3Conf.Address();
    EXPECT_EQ(AsFetched(p.a->Get()).Command(), kConnectB3ActiveInd);
    EXPECT_EQ(AsFetched(p.b->Get()).Command(), kConnectB3ActiveInd);
    p.channelA = dynamic_cast<BChannel*>(Plci(p.a->App(), connA.Address())->GetChannel(0));
    p.channelB = dynamic_cast<BChannel*>(Plci(p.b->App(), connB.Address())->GetChannel(0));
    return p;
  }

  platform::DRIVER_OBJECT driver_;
  CapiControlDevice* device_ = nullptr;
  std::vector<std::unique_ptr<Handle>> handles_;
};

TEST_F(ControlDeviceTest, RegisterPutListenWaitAndGetThroughTheDevice) {
  ASSERT_NE(device_, nullptr);
  Handle& h = Open();
  const auto [info, id] = h.Register();
  EXPECT_EQ(info, 0u);
  EXPECT_NE(id, 0u);
  // A second registration keeps the first application.
  EXPECT_EQ(h.Register(), (std::pair<uint32_t, uint32_t>{0x1001, 0}));
  EXPECT_EQ(h.App()->ApplId(), id);

  EXPECT_EQ(h.Put(ListenReq(h.applId, 1, 0, 0x1FFF03FF)), 0u);
  // The message waits: WAIT_FOR_SIGNAL answers at once and takes nothing.
  auto wait = h.Control(IOCTL_CAPI_WAIT_FOR_SIGNAL, Le32(0), 4);
  ASSERT_TRUE(wait->Done());
  EXPECT_EQ(wait->Output(), Le32(0));
  const Fetched conf = AsFetched(h.Get());
  EXPECT_EQ(conf.Command(), kListenConf);
  EXPECT_EQ(conf.Address(), 1u);
  EXPECT_EQ(conf.Word(12), 0) << "LISTEN_CONF Info";
  EXPECT_EQ(h.Get(), Le32(0x1104));

  // Release answers the application's info; then the handle has none.
  auto release = h.Control(IOCTL_CAPI_RELEASE, Le32(0), 4);
  EXPECT_EQ(release->Output(), Le32(0));
  EXPECT_EQ(h.Control(IOCTL_CAPI_RELEASE, Le32(0), 4)->Output(), Le32(0x1101));
  EXPECT_EQ(h.Get(), Le32(0x1101));
  EXPECT_EQ(LiveApplicationHandles(), 0);
}

// A message for a handle with a waiting request queues the handle's record
// for a deferred call. The driver may be unloaded before that call runs
// (the host stops right after the last handle closed): releasing the
// application must not leave the record, and its data pool, held by the
// queue, and the waiting request is cancelled.
TEST_F(ControlDeviceTest, ReleasingAnApplicationWhoseSignalIsStillQueuedFreesItsRecord) {
  ASSERT_NE(device_, nullptr);
  Handle& h = Open();
  h.Register();
  auto wait = h.Control(IOCTL_CAPI_WAIT_FOR_SIGNAL, Le32(0), 4);
  ASSERT_FALSE(wait->Done());
  // The LISTEN_CONF signals the record, whose deferred call does not run
  // here.
  auto put = h.Start(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE,
                     Join({Le32(0), ListenReq(h.applId, 1, 0, 0)}), 4);
  ASSERT_TRUE(put->Done());
  EXPECT_EQ(put->Dword(0), 0u);
  ASSERT_NE(h.Record(), nullptr);
  ASSERT_FALSE(platform::IsListEmpty(&h.Record()->readyLink.entry)) << "the signal is queued";
  EXPECT_FALSE(wait->Done());

  auto release = h.Start(platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_RELEASE, Le32(0), 4);
  ASSERT_TRUE(release->Done());
  EXPECT_EQ(release->Dword(0), 0u);
  EXPECT_EQ(LiveApplicationHandles(), 0) << "freed before the deferred call runs";
  Settle();  // the deferred call finds nothing left to do
  ASSERT_TRUE(wait->Done());
  EXPECT_EQ(wait->status, platform::STATUS_CANCELLED);
  EXPECT_EQ(LiveApplicationHandles(), 0);
}

// A message that arrives after a request found the queue empty but before
// it joined the waiters signals nobody: the request looks again once it
// waits and is answered by that message, not by the one after it. Each
// waiting request is held at that moment by the hook, which queues a
// message then.
struct QueueBeforeJoining {
  static void Hook(Application* application) {
    DriverLockGuard lock;
    const Bytes message = AddressOnly(application->ApplId(), kConnectActiveInd, 0x77, 0x101);
    application->QueueBuiltMessage(message.data());
  }
  QueueBeforeJoining() { previous = SetBeforeJoiningWaitersForTesting(Hook); }
  ~QueueBeforeJoining() { SetBeforeJoiningWaitersForTesting(previous); }
  BeforeJoiningWaitersHook previous;
};

TEST_F(ControlDeviceTest, AMessageArrivingWhileARequestJoinsTheWaitersAnswersIt) {
  struct Case {
    const char* name;
    uint8_t major;
    uint32_t code;
    bool message;  // the answer carries the message (a wait only tells)
  };
  const Case cases[] = {
      {"read", platform::IRP_MJ_READ, 0, true},
      {"wait for signal", platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_WAIT_FOR_SIGNAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle& h = Open();
    h.Register();
    std::unique_ptr<Sent> sent;
    {
      QueueBeforeJoining hook;
      sent = h.Send(c.major, c.code, c.major == platform::IRP_MJ_READ ? Bytes{} : Le32(0), 256);
    }
    ASSERT_TRUE(sent->Done()) << "the request waits for a message already queued";
    EXPECT_EQ(sent->status, platform::STATUS_SUCCESS);
    if (c.message) {
      EXPECT_EQ(AsFetched(sent->Output()).Command(), kConnectActiveInd);
      EXPECT_EQ(h.Get(), Le32(0x1104)) << "taken by the request";
    } else {
      EXPECT_EQ(sent->Output(), Le32(0));
      EXPECT_EQ(AsFetched(h.Get()).Command(), kConnectActiveInd) << "left for the get";
    }
  }
}

TEST_F(ControlDeviceTest, PendingReadAndWaitCompleteWhenAMessageArrivesAndCleanupCancelsThem) {
  Handle& h = Open();
  h.Register();
  // The wait first: it takes nothing, so the read behind it gets the
  // message (a read first would take it, and the wait would go on waiting
  // for the next one).
  auto wait = h.Control(IOCTL_CAPI_WAIT_FOR_SIGNAL, Le32(0), 4);
  auto read = h.Send(platform::IRP_MJ_READ, 0, {}, 256);
  EXPECT_FALSE(read->Done());
  EXPECT_FALSE(wait->Done());

  // A write puts the message; its confirmation completes both waiters.
  auto write = h.Call(platform::IRP_MJ_WRITE, 0, ListenReq(h.applId, 1, 0, 0));
  EXPECT_EQ(write->status, platform::STATUS_SUCCESS);
  ASSERT_TRUE(read->Done());
  ASSERT_TRUE(wait->Done());
  EXPECT_EQ(wait->Output(), Le32(0));
  EXPECT_EQ(read->status, platform::STATUS_SUCCESS);
  EXPECT_EQ(AsFetched(read->Output()).Command(), kListenConf);
  EXPECT_EQ(read->Output().size(), U16(read->Output().data()));

  // Cleanup cancels what still waits; the handle's application stays.
  auto again = h.Send(platform::IRP_MJ_READ, 0, {}, 256);
  auto waitAgain = h.Control(IOCTL_CAPI_WAIT_FOR_SIGNAL, Le32(0), 4);
  EXPECT_FALSE(again->Done());
  h.Call(platform::IRP_MJ_CLEANUP);
  ASSERT_TRUE(again->Done());
  ASSERT_TRUE(waitAgain->Done());
  EXPECT_EQ(again->status, platform::STATUS_CANCELLED);
  EXPECT_EQ(waitAgain->status, platform::STATUS_CANCELLED);
  EXPECT_NE(h.App(), nullptr);

  // Close cancels too, and releases the application.
  auto last = h.Send(platform::IRP_MJ_READ, 0, {}, 256);
  const uint16_t id = h.applId;
  h.Close();
  ASSERT_TRUE(last->Done());
  EXPECT_EQ(last->status, platform::STATUS_CANCELLED);
  EXPECT_FALSE(ApplicationIdInUse(id));
}

// A message nobody waits for is taken by the next get: its signal must not
// list the record for a deferred call that would complete nothing (and wake
// the worker for it on every put). A request that waits is still answered
// by the next message.
TEST_F(ControlDeviceTest, OnlyARecordWithAWaitingRequestJoinsTheReadyListOnASignal) {
  Handle& h = Open();
  h.Register();
  EXPECT_EQ(h.Put(ListenReq(h.applId, 1, 0, 0)), 0u);
  ASSERT_NE(h.Record(), nullptr);
  device_->SignalApplication(h.App());
  EXPECT_TRUE(platform::IsListEmpty(&h.Record()->readyLink.entry));
  EXPECT_EQ(AsFetched(h.Get()).Command(), kListenConf);

  auto read = h.Send(platform::IRP_MJ_READ, 0, {}, 256);
  EXPECT_FALSE(read->Done());
  EXPECT_EQ(h.Put(ListenReq(h.applId, 1, 0, 0)), 0u);
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(AsFetched(read->Output()).Command(), kListenConf);
}

TEST_F(ControlDeviceTest, DataTravelsBehindTheMessagesAndTheClientsPointerIsNeverUsed) {
  Pair p = Connect(2);
  ASSERT_NE(p.ncciA, 0u);
  ASSERT_NE(p.channelA, nullptr);
  BackToBack wire(p.channelA, p.channelB);
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);

  auto read = p.b->Send(platform::IRP_MJ_READ, 0, {}, 1024);
  // A pointer into nowhere: only the bytes behind the message count.
  const void* bogus = reinterpret_cast<const void*>(uintptr_t(0xDEAD0000BEEF0000ull));
  const Bytes request = DataB3Req(p.a->applId, 5, p.ncciA, bogus, uint16_t(data.size()), 0x4242, 0);
  auto write = p.a->Call(platform::IRP_MJ_WRITE, 0, Join({request, data}));
  EXPECT_EQ(write->status, platform::STATUS_SUCCESS);
  for (int i = 0; i < 20 && !read->Done(); ++i) {
    wire.Step();
    Settle();
  }
  ASSERT_TRUE(read->Done());
  const Bytes got = read->Output();
  ASSERT_GE(got.size(), 30u);
  const Fetched ind = AsFetched(got);
  EXPECT_EQ(ind.Command(), kDataB3Ind);
  EXPECT_EQ(ind.Word(16), data.size());
  EXPECT_EQ(Bytes(got.begin() + 30, got.end()), data) << "the data follow the message directly";

  // The confirmation carries the application's own DataHandle and frees
  // its slot.
  const Fetched conf = AsFetched(p.a->Get());
  EXPECT_EQ(conf.Command(), kDataB3Conf);
  EXPECT_EQ(conf.Word(12), 0x4242);
  EXPECT_EQ(conf.Word(14), 0);
  EXPECT_EQ(p.a->Record()->Pool().InUse(), 0u);
}

// A client reads the copy in another process: the addresses where the CAPI
// layer keeps an indication's data are cleared in both layouts (CAPI 2.0
// "ddwwwp", CAPI 1.1 "wwdbwp"), everything else arrives as queued, and the
// data follow the message.
TEST_F(ControlDeviceTest, DataB3IndicationsReachTheClientWithoutHostAddresses) {
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint64_t where = uint64_t(uintptr_t(data.data()));
  struct Layout {
    const char* name;
    Bytes params;
    uint16_t command;
    std::vector<std::pair<size_t, size_t>> cleared;  // offset, width
  };
  auto le64 = [](uint64_t v) { return Join({Le32(uint32_t(v)), Le32(uint32_t(v >> 32))}); };
  const std::vector<Layout> layouts = {
      {"CAPI 2.0", Join({Le32(0x10101), Le32(uint32_t(where)), Le16(9), Le16(0x77), Le16(4), le64(where)}), 0x8286,
       {{12, 4}, {22, 8}}},
      {"CAPI 1.1", Join({Le16(0x101), Le16(9), Le32(uint32_t(where)), Bytes{0x77}, Le16(4), le64(where)}), 0x0286,
       {{12, 4}, {19, 8}}},
  };
  Handle& h = Open();
  ASSERT_EQ(h.Register().first, 0u);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Bytes queued = Join({Le16(uint16_t(8 + layout.params.size())), Le16(h.applId), Le16(layout.command),
                               Le16(5), layout.params});
    for (const bool byRead : {false, true}) {
      h.App()->QueueBuiltMessage(queued.data());
      const Bytes got = byRead ? h.Call(platform::IRP_MJ_READ, 0, {}, 256)->Output() : h.Get();
      ASSERT_EQ(got.size(), queued.size() + data.size());
      Bytes expected = queued;
      std::copy(got.begin() + 6, got.begin() + 8, expected.begin() + 6);  // the queue numbers it
      for (const auto& [offset, width] : layout.cleared)
        std::fill(expected.begin() + ptrdiff_t(offset), expected.begin() + ptrdiff_t(offset + width), 0);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + ptrdiff_t(queued.size())), expected);
      EXPECT_EQ(Bytes(got.begin() + ptrdiff_t(queued.size()), got.end()), data);
    }
  }
}

TEST_F(ControlDeviceTest, SevenSlotsPerConnectionAndAConfirmationFreesOne) {
  Pair p = Connect(1);
  ASSERT_NE(p.ncciA, 0u);
  const Bytes data(16, 0x55);
  for (uint16_t n = 0; n < 7; ++n)
    EXPECT_EQ(p.a->Put(DataB3Req(p.a->applId, n, p.ncciA, nullptr, 16, uint16_t(100 + n), 0), data), 0u);
  EXPECT_EQ(p.a->Put(DataB3Req(p.a->applId, 7, p.ncciA, nullptr, 16, 107, 0), data), 0x1103u);
  // A write refused for want of a slot says so.
  auto refused = p.a->Call(platform::IRP_MJ_WRITE, 0, Join({DataB3Req(p.a->applId, 8, p.ncciA, nullptr, 16, 108, 0), data}));
  EXPECT_EQ(refused->status, platform::STATUS_TOO_MANY_COMMANDS);

  const Fetched conf = AsFetched(p.a->Get());
  ASSERT_EQ(conf.Command(), kDataB3Conf);
  EXPECT_EQ(conf.Word(12), 100);
  EXPECT_EQ(p.a->Put(DataB3Req(p.a->applId, 9, p.ncciA, nullptr, 16, 109, 0), data), 0u);
  EXPECT_EQ(p.a->Record()->Pool().HandedOut(), 7u) << "the freed slot is reused";
}

// The device keeps no more of a block than the registered length: a longer
// one is refused before anything reads the stated length behind the copy,
// whichever way it is put, and its slot comes back with the confirmation.
TEST_F(ControlDeviceTest, ABlockLongerThanRegisteredIsRefusedAndNothingReadsPastTheCopy) {
  Pair p = Connect(1);
  ASSERT_NE(p.ncciA, 0u);
  const uint32_t capacity = p.a->Record()->Pool().Capacity();
  ASSERT_GE(capacity, 512u);
  struct Case {
    const char* name;
    uint16_t length;
    bool byWrite;
    uint16_t info;
  };
  const Case cases[] = {
      {"the registered length, put", 512, false, 0},
      {"one past it, put", 513, false, 0x300C},
      {"past the slot's room, put", uint16_t(capacity + 64), false, 0x300C},
      {"one past it, written", 513, true, 0x300C},
      {"the largest length, written", 0xFFFF - 64, true, 0x300C},
  };
  uint16_t number = 20;
  for (const Case& c : cases) {
    const Bytes data(c.length, 0x6B);
    const Bytes request = DataB3Req(p.a->applId, number, p.ncciA, nullptr, c.length, number, 0);
    if (c.byWrite) {
      auto write = p.a->Call(platform::IRP_MJ_WRITE, 0, Join({request, data}));
      EXPECT_EQ(write->status, platform::STATUS_SUCCESS) << c.name;
    } else {
      EXPECT_EQ(p.a->Put(request, data), 0u) << c.name;
    }
    const Fetched conf = AsFetched(p.a->Get(0x10100));
    ASSERT_EQ(conf.Command(), kDataB3Conf) << c.name;
    EXPECT_EQ(conf.Word(12), number) << c.name << ": the client's own handle";
    EXPECT_EQ(conf.Word(14), c.info) << c.name;
    EXPECT_EQ(p.a->Record()->Pool().InUse(), 0u) << c.name;
    ++number;
  }
}

TEST_F(ControlDeviceTest, KernelClientsPutAndGetByAddress) {
  Handle& h = Open();
  h.Register();
  // A kernel client's one buffer serves as input and output.
  auto internal = [&](uint32_t code, uint8_t* buffer, uint32_t length) {
    auto sent = std::make_unique<Sent>();
    sent->irp = platform::IoBuildHandleRequest(h.File(), platform::IRP_MJ_INTERNAL_DEVICE_CONTROL, code, buffer,
                                               length, nullptr, length);
    platform::IoGetNextIrpStackLocation(sent->irp)->Parameters.DeviceIoControl.Type3InputBuffer = buffer;
    sent->irp->CompletionRoutine = RecordDone;
    sent->irp->CompletionContext = sent.get();
    platform::IoCallHandleDevice(h.File(), sent->irp);
    Settle();
    return sent;
  };
  uint8_t buffer[16] = {};
  auto get = internal(IOCTL_CAPI_KERNEL_GET_MESSAGE, buffer, sizeof buffer);
  EXPECT_FALSE(get->Done()) << "a kernel get waits for a message";

  Bytes listen = ListenReq(h.applId, 1, 0, 0);
  uint8_t put[16];
  const Bytes addresses = Join({Le64(uintptr_t(listen.data())), Le64(0)});
  std::memcpy(put, addresses.data(), sizeof put);
  auto sent = internal(IOCTL_CAPI_KERNEL_PUT_MESSAGE, put, sizeof put);
  ASSERT_TRUE(sent->Done());
  EXPECT_EQ(sent->status, platform::STATUS_SUCCESS);
  ASSERT_TRUE(get->Done());
  EXPECT_EQ(get->status, platform::STATUS_SUCCESS);
  const auto* message = reinterpret_cast<const uint8_t*>(uintptr_t(U32(buffer) | uint64_t(U32(buffer + 4)) << 32));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(U16(message + 4), kListenConf);
  EXPECT_EQ(U32(buffer + 8), 0u);
  EXPECT_EQ(U32(buffer + 12), 0u);

  // A refused message is a status for a kernel client.
  Bytes bad = CapiMsg(h.applId, 0x80FE, 1, Le32(1));
  const Bytes badAddresses = Join({Le64(uintptr_t(bad.data())), Le64(0)});
  std::memcpy(put, badAddresses.data(), sizeof put);
  EXPECT_EQ(internal(IOCTL_CAPI_KERNEL_PUT_MESSAGE, put, sizeof put)->status, platform::STATUS_ILLEGAL_FUNCTION);
}

TEST_F(ControlDeviceTest, HostileRequestsGetAStatusNeverACrash) {
  Handle& bare = Open();  // never registers
  Handle& h = Open();
  h.Register();
  const uint16_t id = h.applId;
  const Bytes listen = ListenReq(id, 1, 0, 0);
  Bytes longer = listen;
  longer[0] = 200;  // the length field claims more than the buffer holds
  const Bytes dataReq = DataB3Req(id, 1, 0x10101, nullptr, 0xFFFF, 1, 0);
  const Bytes shortDataReq(CapiMsg(id, kDataB3Req, 1, Join({Le32(0x10101), Le32(0), Le16(4), Le16(1)})));
  struct Case {
    const char* what;
    Handle* handle;
    uint8_t major;
    uint32_t code;
    Bytes input;
    uint32_t outputLength;
    NTSTATUS status;
    Bytes output;  // checked when not empty
  };
  const Case cases[] = {
      {"write of nothing", &h, platform::IRP_MJ_WRITE, 0, {}, 0, platform::STATUS_INVALID_PARAMETER, {}},
      {"write shorter than a header", &h, platform::IRP_MJ_WRITE, 0, Bytes(7, 0), 0,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"write whose length field exceeds it", &h, platform::IRP_MJ_WRITE, 0, longer, 0,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"DATA_B3_REQ without its data", &h, platform::IRP_MJ_WRITE, 0, dataReq, 0, platform::STATUS_INVALID_PARAMETER,
       {}},
      {"DATA_B3_REQ shorter than its fixed part", &h, platform::IRP_MJ_WRITE, 0, Join({shortDataReq, Bytes(4, 1)}), 0,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"write of a message the layer refuses", &h, platform::IRP_MJ_WRITE, 0, CapiMsg(id, 0x80FE, 1, Le32(1)), 0,
       platform::STATUS_ILLEGAL_FUNCTION, {}},
      {"write of a zero-length message", &h, platform::IRP_MJ_WRITE, 0, Bytes(8, 0), 0,
       platform::STATUS_ILLEGAL_FUNCTION, {}},
      {"write without an application", &bare, platform::IRP_MJ_WRITE, 0, listen, 0,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"read without an application", &bare, platform::IRP_MJ_READ, 0, {}, 64, platform::STATUS_INVALID_PARAMETER, {}},
      {"put with a length field beyond the input", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE,
       Join({Le32(0), longer}), 4, platform::STATUS_INVALID_PARAMETER, {}},
      {"put of a short message", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE,
       Join({Le32(0), CapiMsg(id, kListenReq, 1, {})}), 4, platform::STATUS_SUCCESS, Le32(0x1102)},
      {"put without output room", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE,
       Join({Le32(0), listen}), 3, platform::STATUS_INVALID_PARAMETER, {}},
      {"put of nothing", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE, {}, 4,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"put without an application", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_PUT_MESSAGE,
       Join({Le32(0), listen}), 4, platform::STATUS_SUCCESS, Le32(0x1101)},
      {"register with short input", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_REGISTER, Bytes(15, 1), 8,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"register with short output", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_REGISTER,
       Join({Le32(1024), Le32(2), Le32(7), Le32(512)}), 7, platform::STATUS_INVALID_PARAMETER, {}},
      {"register with huge sizes", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_REGISTER,
       Join({Le32(0xFFFFFFFF), Le32(0xFFFFFFFF), Le32(0xFFFFFFFF), Le32(0xFFFFFFFF)}), 8, platform::STATUS_SUCCESS,
       Join({Le32(0x1003), Le32(0)})},
      {"CAPI 1.1 register without the CAPI 1.1 layer", &bare, platform::IRP_MJ_DEVICE_CONTROL,
       IOCTL_CAPI11_REGISTER, Join({Le16(1024), Le16(2), Le16(7), Le16(512)}), 8, platform::STATUS_SUCCESS,
       Join({Le32(0x1009), Le32(0)})},
      {"older register with short input", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_NT_REGISTER,
       Bytes(7, 1), 0, platform::STATUS_INVALID_PARAMETER, {}},
      {"older register on a registered handle", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_NT_REGISTER,
       Join({Le16(1024), Le16(2), Le16(7), Le16(512)}), 0, platform::STATUS_TOO_MANY_SESSIONS, {}},
      {"older register refused", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_NT_REGISTER,
       Join({Le16(1024), Le16(2), Le16(7), Le16(2)}), 0, platform::STATUS_INSUFFICIENT_RESOURCES, {}},
      {"release with short input", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_RELEASE, Bytes(3, 0), 4,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"get with short output", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_GET_MESSAGE, Le32(0), 3,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"wait with short input", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_WAIT_FOR_SIGNAL, {}, 4,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"wait without an application", &bare, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_WAIT_FOR_SIGNAL, Le32(0),
       4, platform::STATUS_SUCCESS, Le32(0x1101)},
      {"unknown code", &h, platform::IRP_MJ_DEVICE_CONTROL, CapiIoctl(0x8FF), Le32(0), 4,
       platform::STATUS_INVALID_PARAMETER, {}},
      {"kernel put as a device control", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_KERNEL_PUT_MESSAGE,
       Join({Le64(0x1000), Le64(0x2000)}), 16, platform::STATUS_INVALID_PARAMETER, {}},
      {"kernel get as a device control", &h, platform::IRP_MJ_DEVICE_CONTROL, IOCTL_CAPI_KERNEL_GET_MESSAGE, {}, 16,
       platform::STATUS_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = c.handle->Send(c.major, c.code, c.input, c.outputLength);
    ASSERT_TRUE(sent->Done());
    EXPECT_EQ(sent->status, c.status);
    if (!c.output.empty()) {
      EXPECT_EQ(sent->Output(), c.output);
    }
  }
  // The registered handle kept its application, and nothing refused left a
  // slot taken.
  EXPECT_EQ(h.App()->ApplId(), id);
  EXPECT_EQ(h.Record()->Pool().InUse(), 0u);
  EXPECT_EQ(bare.App(), nullptr);

  // A message larger than the output given is lost with a clear status.
  EXPECT_EQ(h.Put(listen), 0u);
  auto small = h.Control(IOCTL_CAPI_GET_MESSAGE, Le32(0), 8);
  EXPECT_EQ(small->status, platform::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(small->information, 0u);
}

TEST(B3DataPoolTest, SlotsAreSizedPerConnectionHandedOutOnceAndFreedByNcci) {
  ScopedDriverRuntime runtime;
  EXPECT_EQ(B3DataPool::SlotSizeFor(2048), 2048u + 24u);
  EXPECT_EQ(B3DataPool::SlotSizeFor(9), 16u + 24u) << "data rounded up to 8 bytes";
  EXPECT_EQ(B3DataPool::SizeFor(0, 8), B3DataPool::kMinimumSize);
  EXPECT_EQ(B3DataPool::SizeFor(255, 0xFFFF), 0u) << "over the limit";
  B3DataPool pool;
  ASSERT_TRUE(pool.Create(2, 100));
  EXPECT_EQ(pool.SlotCount(), 14u);
  EXPECT_EQ(pool.Capacity(), 104u);
  std::vector<B3DataPool::Slot*> slots;
  while (B3DataPool::Slot* slot = pool.Take()) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % alignof(B3DataPool::Slot), 0u);
    slot->ncci = slots.size() % 2 ? 0x10101 : 0x20101;
    slots.push_back(slot);
  }
  ASSERT_EQ(slots.size(), 14u);
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(pool.At(uint32_t(i)), slots[i]);
  EXPECT_EQ(pool.At(14), nullptr);
  pool.FreeNcci(0x10101);
  EXPECT_EQ(pool.InUse(), 7u);
  B3DataPool::Slot* again = pool.Take();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index % 2, 1) << "a freed slot comes back with its index";
}

}  // namespace
}  // namespace morvane
