// ctest-labels: busaccess device
// A PCI board above the simulated bus, reached through its OSDevice as a
// board driver reaches it: the configuration space (read, written, sized,
// a failed read), port and window registers of every width, DMA through
// the bus's translation, and the interrupt with its deferred call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "tests/system/bus_env.h"

namespace morvane::testing {
namespace {

using platform::sim::BarLayout;
using platform::sim::PciIdentity;
using platform::sim::SimPciFunction;

// Registers of a fake chip: every access is logged; reads answer what was
// last written at that place, else a pattern of BAR and offset.
class FakeChip : public platform::sim::PciModel {
 public:
  struct Access {
    bool write;
    unsigned bar;
    uint32_t offset;
    unsigned width;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = regs_.find({bar, offset});
    const uint32_t value = it != regs_.end() ? it->second : (0xA0000000u | bar << 16 | offset);
    const uint32_t masked = width == 4 ? value : value & ((1u << (8 * width)) - 1);
    log_.push_back({false, bar, offset, width, masked});
    return masked;
  }
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    regs_[{bar, offset}] = value;
    log_.push_back({true, bar, offset, width, value});
  }
  std::vector<Access> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<unsigned, uint32_t>, uint32_t> regs_;
  std::vector<Access> log_;
};

constexpr PciIdentity kIdentity = {0x1397, 0x08B4, 0x1397, 0xB520, 0x020400, 0x02};

class BusPciTest : public BusDriverTest {
 protected:
  void SetUp() override {
    BusDriverTest::SetUp();
    function_ = bus_->AddPciFunction(kIdentity, {BarLayout{true, 32}, BarLayout{false, 256}, BarLayout{false, 4096}}, &chip_);
    device_ = AddAndStart(function_->Pdo(), function_->Resources());
    ASSERT_NE(device_, nullptr);
    board_ = BusBoard::last;
    ASSERT_NE(board_, nullptr);
    ASSERT_EQ(board_->BusAccess(), static_cast<DeviceBase*>(device_));
  }

  FakeChip chip_;
  SimPciFunction* function_ = nullptr;
  OSDevice* device_ = nullptr;
  BusBoard* board_ = nullptr;
};

// The space as the board reads it through its adapter is the model's, and
// lspci decodes a dump of it with the ids and BARs the bus assigned.
TEST_F(BusPciTest, ConfigurationSpaceReadsAsTheBusHoldsIt) {
  std::vector<uint8_t> space(256, 0x5A);
  board_->ReadMemory(space.data(), 0, 256);
  EXPECT_EQ(space, function_->ConfigSpace());
  EXPECT_EQ(board_->ReadByte(0x00), 0x97);
  EXPECT_EQ(board_->ReadByte(0x01), 0x13);
  EXPECT_EQ(board_->ReadByte(0x3D), 1);  // INTA#

  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "busaccess";
  std::filesystem::create_directories(dir);
  const std::string dump = (dir / "pci-config.dump").string();
  {
    std::ofstream out(dump);
    out << "01:00.0 Network controller: simulated board\n";
    for (int row = 0; row < 16; ++row) {
      char line[80];
      int n = std::snprintf(line, sizeof line, "%02x:", row * 16);
      for (int i = 0; i < 16; ++i) n += std::snprintf(line + n, sizeof line - n, " %02x", space[row * 16 + i]);
      out << line << "\n";
    }
    out << "\n";
  }
  if (std::system("command -v lspci >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspci (pciutils) is not installed";
  std::string text;
  {
    FILE* pipe = popen(("lspci -F " + dump + " -vv -nn 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  char ports[64], window0[64], window1[64];
  std::snprintf(ports, sizeof ports, "I/O ports at %x", function_->BarBase(0));
  std::snprintf(window0, sizeof window0, "Memory at %x", function_->BarBase(1));
  std::snprintf(window1, sizeof window1, "Memory at %x", function_->BarBase(2));
  EXPECT_NE(text.find("[1397:08b4]"), std::string::npos) << text;
  EXPECT_NE(text.find("[1397:b520]"), std::string::npos) << text;
  EXPECT_NE(text.find("(rev 02)"), std::string::npos) << text;
  EXPECT_NE(text.find(ports), std::string::npos) << text;
  EXPECT_NE(text.find(window0), std::string::npos) << text;
  EXPECT_NE(text.find(window1), std::string::npos) << text;
}

// Writes reach the space where PCI lets them: ids stay, the command
// register changes, a BAR written with all ones reads back its size.
TEST_F(BusPciTest, ConfigurationWritesFollowTheRulesOfTheSpace) {
  const uint8_t ids[4] = {0, 0, 0, 0};
  board_->WriteMemory(ids, 0, 4);
  EXPECT_EQ(board_->ReadByte(0x00), 0x97);
  board_->WriteByte(0x04, 0x03);
  EXPECT_EQ(board_->ReadByte(0x04), 0x03);
  const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  board_->WriteMemory(ones, 0x14, 4);  // BAR 1, a 256-byte window
  uint32_t bar = 0;
  board_->ReadMemory(&bar, 0x14, 4);
  EXPECT_EQ(bar, 0xFFFFFF00u);
  board_->WriteMemory(ones, 0x10, 4);  // BAR 0, 32 ports
  board_->ReadMemory(&bar, 0x10, 4);
  EXPECT_EQ(bar, 0xFFFFFFE1u);
}

// A read the bus fails leaves what a missing function gives, never the
// bytes that were in the buffer before.
TEST_F(BusPciTest, AFailedReadGivesAllOnes) {
  function_->FailConfigAccess(true);
  std::vector<uint8_t> space(64, 0x00);
  board_->ReadMemory(space.data(), 0, 64);
  EXPECT_EQ(space, std::vector<uint8_t>(64, 0xFF));
  EXPECT_EQ(board_->ReadByte(0x00), 0xFF);
  function_->FailConfigAccess(false);
  EXPECT_EQ(board_->ReadByte(0x00), 0x97);
}

// Every width of every kind of register reaches the model at its BAR and
// offset, and reads come back from it; a plain load from the window never
// does.
TEST_F(BusPciTest, RegisterAccessesReachTheModel) {
  const BusResources& r = board_->given;
  ASSERT_EQ(r.portBase, function_->BarBase(0));
  ASSERT_NE(r.memory0, nullptr);
  ASSERT_NE(r.memory1, nullptr);
  struct Case {
    const char* name;
    unsigned bar;
    uint32_t offset;
    unsigned width;
    uint32_t value;
  };
  const Case cases[] = {
      {"port byte", 0, 3, 1, 0x5A},           {"port word", 0, 6, 2, 0xBEEF},
      {"port dword", 0, 28, 4, 0x12345678},   {"window byte", 1, 0xFF, 1, 0x81},
      {"window word", 1, 0x10, 2, 0x4242},    {"window dword", 1, 0x20, 4, 0xCAFEF00D},
      {"second window dword", 2, 0xFFC, 4, 0x01020304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = chip_.Log().size();
    uint32_t read = 0;
    if (c.bar == 0) {
      const uint32_t port = r.portBase + c.offset;
      if (c.width == 1) platform::WRITE_PORT_UCHAR(port, uint8_t(c.value)), read = platform::READ_PORT_UCHAR(port);
      if (c.width == 2) platform::WRITE_PORT_USHORT(port, uint16_t(c.value)), read = platform::READ_PORT_USHORT(port);
      if (c.width == 4) platform::WRITE_PORT_ULONG(port, c.value), read = platform::READ_PORT_ULONG(port);
    } else {
      uint8_t* at = (c.bar == 1 ? r.memory0 : r.memory1) + c.offset;
      if (c.width == 1) {
        platform::WRITE_REGISTER_UCHAR(at, uint8_t(c.value));
        read = platform::READ_REGISTER_UCHAR(at);
      } else if (c.width == 2) {
        platform::WRITE_REGISTER_USHORT(reinterpret_cast<uint16_t*>(at), uint16_t(c.value));
        read = platform::READ_REGISTER_USHORT(reinterpret_cast<uint16_t*>(at));
      } else {
        platform::WRITE_REGISTER_ULONG(reinterpret_cast<uint32_t*>(at), c.value);
        read = platform::READ_REGISTER_ULONG(reinterpret_cast<uint32_t*>(at));
      }
      EXPECT_EQ(*at, 0xFF) << "a plain load reached the register";
    }
    EXPECT_EQ(read, c.value);
    const std::vector<FakeChip::Access> log = chip_.Log();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before], (FakeChip::Access{true, c.bar, c.offset, c.width, c.value}));
    EXPECT_EQ(log[before + 1], (FakeChip::Access{false, c.bar, c.offset, c.width, c.value}));
  }
  // A port nobody decodes reads all ones.
  EXPECT_EQ(platform::READ_PORT_ULONG(0x80), 0xFFFFFFFFu);
  EXPECT_EQ(platform::READ_PORT_UCHAR(r.portBase + 32), 0xFF);
}

// The common buffer lies below 4 GB with room for size + 4096 bytes, and
// the model's DMA through the translation meets the driver's view of it;
// DMA outside every buffer moves nothing.
TEST_F(BusPciTest, CommonBufferIsSharedWithTheModel) {
  DeviceBase* busAccess = board_->BusAccess();
  CommonBuffer buffer;
  ASSERT_TRUE(busAccess->AllocateCommonBuffer(2048, &buffer));
  ASSERT_NE(buffer.address, nullptr);
  EXPECT_EQ(buffer.allocation, buffer.address);
  EXPECT_NE(buffer.physical, 0u);
  EXPECT_EQ(bus_->CommonBuffersInUse(), 1u);

  const char fromChip[] = "written by the chip";
  // All size + 4096 bytes are the board's.
  ASSERT_TRUE(function_->DmaWrite(buffer.physical + 2048 + 4096 - 8, fromChip, 8));
  ASSERT_TRUE(function_->DmaWrite(buffer.physical + 16, fromChip, sizeof fromChip));
  EXPECT_STREQ(static_cast<const char*>(buffer.address) + 16, fromChip);
  std::memcpy(static_cast<char*>(buffer.address) + 1000, "host", 5);
  char seen[5] = {};
  ASSERT_TRUE(function_->DmaRead(buffer.physical + 1000, seen, 5));
  EXPECT_STREQ(seen, "host");
  // Outside the buffer: refused, nothing written anywhere.
  EXPECT_FALSE(function_->DmaWrite(buffer.physical + 0x10000, fromChip, 8));
  EXPECT_FALSE(function_->DmaWrite(buffer.physical - 4, fromChip, 8));
  EXPECT_FALSE(function_->DmaRead(0x1000, seen, 1));

  busAccess->FreeCommonBuffer(&buffer);
  EXPECT_EQ(buffer.allocation, nullptr);
  EXPECT_EQ(bus_->CommonBuffersInUse(), 0u);
  EXPECT_FALSE(function_->DmaRead(0x10000000, seen, 1));
}

// An interrupt the model raises runs the bound adapter's routine at the
// device's level on the bus's interrupt thread, its deferred call after it
// at dispatch level; once the board is stopped nothing runs.
TEST_F(BusPciTest, InterruptRunsTheServiceRoutineAndThenItsDeferredCall) {
  function_->RaiseInterrupt();
  bus_->Settle();
  EXPECT_EQ(board_->interrupts.load(), 1);
  EXPECT_EQ(board_->isrLevel, 5);
  EXPECT_EQ(board_->dpcs.load(), 1);
  EXPECT_EQ(board_->dpcPendingAtIsrEnd, 0);
  EXPECT_EQ(board_->dpcLevel, platform::DISPATCH_LEVEL);
  EXPECT_EQ(bus_->UnclaimedInterrupts(), 0u);

  // Unclaimed: the bus counts it; the deferred call still runs.
  board_->claim = false;
  function_->RaiseInterrupt();
  function_->RaiseInterrupt();
  bus_->Settle();
  EXPECT_EQ(board_->interrupts.load(), 3);
  EXPECT_EQ(board_->dpcs.load(), 3);
  EXPECT_EQ(bus_->UnclaimedInterrupts(), 2u);

  Pnp(function_->Pdo(), platform::IRP_MN_STOP_DEVICE, nullptr);
  function_->RaiseInterrupt();
  bus_->Settle();
  EXPECT_EQ(board_->interrupts.load(), 3);
  EXPECT_EQ(bus_->UnclaimedInterrupts(), 3u);
}

// Armed to wake the system after a sleep, the board's device gives up its
// wait-wake request once no application uses the adapter any more.
TEST_F(BusPciTest, AnAdapterNobodyUsesCancelsTheWaitWakeOfItsDevice) {
  auto power = [&](platform::SYSTEM_POWER_STATE state) {
    DEVICE_OBJECT* top = function_->Pdo()->AttachedDevice;
    platform::IRP* irp = platform::IoAllocateIrp(top->StackSize);
    platform::IO_STACK_LOCATION* next = platform::IoGetNextIrpStackLocation(irp);
    next->MajorFunction = platform::IRP_MJ_POWER;
    next->MinorFunction = platform::IRP_MN_SET_POWER;
    next->Parameters.Power.Type = platform::SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    platform::IoCallDriver(top, irp);
    platform::FlushWorkItems();
    platform::IoFreeIrp(irp);
  };
  power(platform::PowerSystemSleeping3);
  Pnp(function_->Pdo(), platform::IRP_MN_START_DEVICE, nullptr);
  ASSERT_TRUE(function_->WaitWakeArmed());
  ASSERT_NE(device_->WaitWakeIrp(), nullptr);
  ASSERT_NE(board_->State(), ADAPTER_OFF);
  // An application still registered keeps it.
  int application = 0;
  {
    DriverLockGuard lock;
    board_->Applications().Insert(uint64_t(uintptr_t(&application)), &application);
  }
  board_->Update();
  EXPECT_TRUE(function_->WaitWakeArmed());
  {
    DriverLockGuard lock;
    board_->Applications().Remove(uint64_t(uintptr_t(&application)));
  }
  board_->Update();
  platform::FlushWorkItems();
  EXPECT_FALSE(function_->WaitWakeArmed());
  EXPECT_EQ(device_->WaitWakeIrp(), nullptr);
}

}  // namespace
}  // namespace morvane::testing
