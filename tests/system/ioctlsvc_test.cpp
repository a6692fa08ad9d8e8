// ctest-labels: device mainroad
// The service requests of the control device in-process: every size and
// offset check as a row of a table, the refusal of administrative requests
// to unprivileged peers, and driver memory reachable only inside blocks of
// the driver heap.
#include "morvane/system/ioctlsvc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/orlune/allocate.h"
#include "morvane/system/ioctlnt.h"
#include "platform/wdm.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using namespace morvane::testing;
using platform::NTSTATUS;
using platform::STATUS_ACCESS_DENIED;
using platform::STATUS_INSUFFICIENT_RESOURCES;
using platform::STATUS_INVALID_PARAMETER;
using platform::STATUS_OBJECT_NAME_NOT_FOUND;
using platform::STATUS_SUCCESS;

// A device whose only rows are the service requests.
class ServiceDevice : public DriverDevice, public HeapObject {
 public:
  // Dispatch in these tests finds only the rows of CapiServiceTable, so a status in a Result comes
  // from the service requests and not from another part of the driver.
  const IrpDispatchTable* GetDispatchTable() const override { return &CapiServiceTable; }
};

// What one request left behind. information is the raw count the driver reported, while output
// holds at most outputLength bytes of the buffer, so a count that is too large still shows in
// information.
struct Result {
  NTSTATUS status;
  uint64_t information;
  std::vector<uint8_t> output;
};

// Who sends: unknown credentials (inside the host), root, or "nobody".
enum class Peer { kInside, kRoot, kNobody };

// Builds a device control request by hand and dispatches it in the calling thread. The request,
// its file object and the buffer live on this stack frame and the result is read right after
// Dispatch, so this suits only requests that complete before Dispatch returns.
Result Send(DriverDevice& device, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength,
            Peer peer = Peer::kInside) {
  // Buffered requests use one buffer for input and output, so it has the size of the larger one:
  // 12 bytes in and 4 out give 13. The extra byte keeps the pointer valid when both are empty. The
  // 0xEE filling makes bytes that were reported but never written differ from the zeros a test may
  // expect.
  std::vector<uint8_t> buffer(std::max<size_t>(input.size(), outputLength) + 1, 0xEE);
  // data() of an empty vector may be null, which memcpy does not permit even for a length of 0.
  if (!input.empty()) std::memcpy(buffer.data(), input.data(), input.size());
  platform::FILE_OBJECT file;
  // UserId is 0 for kInside as well as for kRoot; Known is what tells the two apart.
  file.Credentials.Known = peer != Peer::kInside;
  file.Credentials.UserId = peer == Peer::kNobody ? 65534 : 0;
  platform::IRP irp;
  irp.AssociatedIrp.SystemBuffer = buffer.data();
  irp.Flags = platform::IRP_BUFFERED_IO;
  platform::IO_STACK_LOCATION* stack = platform::IoGetCurrentIrpStackLocation(&irp);
  stack->MajorFunction = platform::IRP_MJ_DEVICE_CONTROL;
  stack->FileObject = &file;
  stack->Parameters.DeviceIoControl.IoControlCode = code;
  stack->Parameters.DeviceIoControl.InputBufferLength = uint32_t(input.size());
  stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  device.Dispatch(&irp);
  Result result{irp.IoStatus.Status, irp.IoStatus.Information, {}};
  // The clamp keeps the copy inside the buffer even if the driver reports more bytes than the
  // caller offered.
  const size_t shown = std::min<uint64_t>(irp.IoStatus.Information, outputLength);
  result.output.assign(buffer.begin(), buffer.begin() + ptrdiff_t(shown));
  return result;
}

// Four bytes per value, the layout of most inputs here: Words({kAdapter1, 0, 4}) is a 12 byte
// request.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) Put32(&out, v);
  return out;
}

// The request header for driver memory is 16 bytes: low and high half of the address, the length,
// and a zero word; the data of a write follows. length is not derived from data, so a test can
// announce 4 bytes and supply 2.
std::vector<uint8_t> KernelRequest(const void* address, uint32_t length, std::vector<uint8_t> data = {}) {
  Bytes out;
  const uint64_t a = uint64_t(uintptr_t(address));
  Put32(&out, uint32_t(a));
  Put32(&out, uint32_t(a >> 32));
  Put32(&out, length);
  Put32(&out, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The id under which the single adapter of SetUp is found. The tables use 0x80000009 as an id that
// no adapter has.
constexpr uint32_t kAdapter1 = 0x80000001;

// Each test gets a running driver with one configured adapter and a device of its own. runtime_ is
// a member, so it exists before SetUp and goes away after TearDown; the device and the adapters
// must be gone by then.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two lines are the 2 controllers that the profile answer reports, and they make
    // controllers 9 and 99 unknown.
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                             AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0,
                                        {CapiLine({}, 2), CapiLine({}, 2)})});
    // If this fails, the test body is skipped but TearDown still runs. device_ is then still null,
    // which delete accepts.
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    device_ = new (MORVANE_HERE) ServiceDevice;
  }
  void TearDown() override {
    delete device_;
    ShutdownAllAdapters();
  }

  ScopedDriverRuntime runtime_;
  ServiceDevice* device_ = nullptr;
};

// One request and its expected outcome. output is the output length the caller announces, not a
// content; the content of answers is checked in AnswersCarryTheirValues.
struct SizeCase {
  const char* name;
  uint32_t code;
  std::vector<uint8_t> input;
  uint32_t output;
  NTSTATUS status;
  uint64_t information;  // checked on success
};

// Many rows come in pairs around a limit: 7 bytes are too few for the version and 8 are enough,
// 133 and 134 do the same for the models. The rows share one device and run in order, so a state
// or EEPROM write stays in effect for the rows behind it.
TEST_F(ServiceTest, SizeAndOffsetChecks) {
  // Two rows aim at 32-bit overflow. BootDspWrappingLength has an 8 byte header, and 8 +
  // 0xFFFFFFFC wraps to 4, which would seem to fit the 8 bytes sent; ConfigSpaceWriteHugeLength
  // wraps 12 + 0xFFFFFFFF to 11 in the same way. The kernel rows also fix an order: a null address
  // with a short output gives STATUS_INVALID_PARAMETER, so sizes are checked before the address.
  const std::vector<SizeCase> cases = {
      {"BannerTooShort", IOCTL_CAPI_GET_BANNER, {}, 4, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"VersionTooShort", IOCTL_CAPI_GET_VERSION, {}, 7, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"Version", IOCTL_CAPI_GET_VERSION, {}, 8, STATUS_SUCCESS, 8},
      {"VersionSecondCode", IOCTL_CAPI_GET_VERSION_2, {}, 8, STATUS_SUCCESS, 8},
      {"SerialTooShort", IOCTL_CAPI_GET_SERIAL_NUMBER, {}, 7, STATUS_INVALID_PARAMETER, 0},
      {"SerialShortInputIsDefault", IOCTL_CAPI_GET_SERIAL, {1, 2}, 8, STATUS_SUCCESS, 8},
      {"Profile64TooShort", IOCTL_CAPI_GET_PROFILE_64, {}, 63, STATUS_INVALID_PARAMETER, 0},
      {"Profile64", IOCTL_CAPI_GET_PROFILE_64, Words({1}), 64, STATUS_SUCCESS, 64},
      {"ProfileOf64Bytes", IOCTL_CAPI_GET_PROFILE, {}, 64, STATUS_INVALID_PARAMETER, 0},
      {"Profile", IOCTL_CAPI_GET_PROFILE, {}, 68, STATUS_SUCCESS, 68},
      {"ManufacturerOf67", IOCTL_CAPI_GET_MANUFACTURER, {}, 67, STATUS_INVALID_PARAMETER, 0},
      {"ManufacturerMissing", IOCTL_CAPI_GET_MANUFACTURER, Words({99}), 68, STATUS_SUCCESS, 4},
      {"TraceOf16K", IOCTL_CAPI_READ_TRACE, {}, 16384, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"TraceLevelShort", IOCTL_CAPI_SET_TRACE_LEVEL, {1, 0, 0}, 0, STATUS_INVALID_PARAMETER, 0},
      {"StatusTooShort", IOCTL_CAPI_READ_STATUS, {}, 32767, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"InstalledTooShort", IOCTL_CAPI_INSTALLED, {}, 3, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"Installed", IOCTL_CAPI_INSTALLED, {}, 4, STATUS_SUCCESS, 4},
      {"ModelsTooShort", IOCTL_CAPI_GET_MODELS, {}, 133, STATUS_INVALID_PARAMETER, 0},
      {"Models", IOCTL_CAPI_GET_MODELS, {}, 134, STATUS_SUCCESS, 134},
      {"VersionText11TooShort", IOCTL_CAPI11_GET_VERSION_STRING, {}, 10, STATUS_INSUFFICIENT_RESOURCES, 0},
      {"AdapterStateShort", IOCTL_CAPI_SET_ADAPTER_STATE, Words({kAdapter1}), 0, STATUS_INVALID_PARAMETER, 0},
      {"AdapterStateUnknown", IOCTL_CAPI_SET_ADAPTER_STATE, Words({0x80000009, 2}), 0, STATUS_INVALID_PARAMETER, 0},
      {"AdapterState", IOCTL_CAPI_SET_ADAPTER_STATE, Words({kAdapter1, 2}), 0, STATUS_SUCCESS, 0},
      {"AllAdaptersState", IOCTL_CAPI_SET_ADAPTER_STATE, Words({0, 2}), 0, STATUS_SUCCESS, 0},
      {"ConfigSpaceShortInput", IOCTL_CAPI_READ_CONFIG_SPACE, Words({kAdapter1, 0}), 4, STATUS_INVALID_PARAMETER, 0},
      {"ConfigSpaceShortOutput", IOCTL_CAPI_READ_CONFIG_SPACE, Words({kAdapter1, 0, 8}), 7, STATUS_INVALID_PARAMETER,
       0},
      {"ConfigSpaceUnknownAdapter", IOCTL_CAPI_READ_CONFIG_SPACE, Words({0x80000009, 0, 4}), 4,
       STATUS_INVALID_PARAMETER, 0},
      {"ConfigSpace", IOCTL_CAPI_READ_CONFIG_SPACE, Words({kAdapter1, 0, 4}), 16, STATUS_SUCCESS, 4},
      {"ConfigSpaceWriteShortData", IOCTL_CAPI_WRITE_CONFIG_SPACE, Words({kAdapter1, 0, 8, 0}), 0,
       STATUS_INVALID_PARAMETER, 0},
      {"ConfigSpaceWriteHugeLength", IOCTL_CAPI_WRITE_CONFIG_SPACE, Words({kAdapter1, 0, 0xFFFFFFFF}), 0,
       STATUS_INVALID_PARAMETER, 0},
      {"ConfigSpaceWrite", IOCTL_CAPI_WRITE_CONFIG_SPACE, Words({kAdapter1, 0, 4, 7}), 0, STATUS_SUCCESS, 0},
      {"BootDspShortData", IOCTL_CAPI_BOOT_DSP, Words({kAdapter1, 8, 1}), 0, STATUS_INVALID_PARAMETER, 0},
      {"BootDspWrappingLength", IOCTL_CAPI_BOOT_DSP, Words({kAdapter1, 0xFFFFFFFC}), 0, STATUS_INVALID_PARAMETER, 0},
      {"BootDsp", IOCTL_CAPI_BOOT_DSP, Words({kAdapter1, 4, 1}), 0, STATUS_SUCCESS, 0},
      {"EepromReadShortOutput", IOCTL_CAPI_READ_EEPROM, Words({kAdapter1, 0, 8}), 4, STATUS_INVALID_PARAMETER, 0},
      {"EepromRead", IOCTL_CAPI_READ_EEPROM, Words({kAdapter1, 0, 8}), 8, STATUS_SUCCESS, 8},
      {"EepromWriteShortData", IOCTL_CAPI_WRITE_EEPROM, Words({kAdapter1, 0, 8, 1}), 0, STATUS_INVALID_PARAMETER, 0},
      {"EepromWrite", IOCTL_CAPI_WRITE_EEPROM, Words({kAdapter1, 0, 4, 1}), 0, STATUS_SUCCESS, 0},
      {"KernelReadShortInput", IOCTL_CAPI_READ_KERNEL_MEMORY, Words({0, 0, 4}), 4, STATUS_INVALID_PARAMETER, 0},
      {"KernelReadShortOutput", IOCTL_CAPI_READ_KERNEL_MEMORY, KernelRequest(nullptr, 8), 4,
       STATUS_INVALID_PARAMETER, 0},
      {"KernelReadNull", IOCTL_CAPI_READ_KERNEL_MEMORY, KernelRequest(nullptr, 4), 4, STATUS_ACCESS_DENIED, 0},
      {"KernelReadUnmapped", IOCTL_CAPI_READ_KERNEL_MEMORY,
       KernelRequest(reinterpret_cast<void*>(uintptr_t(0x7FFFFFFF0000ull)), 4), 4, STATUS_ACCESS_DENIED, 0},
      {"KernelWriteShortData", IOCTL_CAPI_WRITE_KERNEL_MEMORY, KernelRequest(nullptr, 4, {1, 2}), 0,
       STATUS_INVALID_PARAMETER, 0},
      {"KernelWriteNull", IOCTL_CAPI_WRITE_KERNEL_MEMORY, KernelRequest(nullptr, 2, {1, 2}), 0, STATUS_ACCESS_DENIED,
       0},
      {"Unsupported", IOCTL_CAPI_UNSUPPORTED, {1, 2, 3}, 16, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"ConfigurationTooShort", IOCTL_CAPI_GET_CONFIGURATION, {}, 8, STATUS_INSUFFICIENT_RESOURCES, 0},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Send(*device_, c.code, c.input, c.output);
    EXPECT_EQ(r.status, c.status);
    // A refused request must report 0 bytes, whatever the row says, so that no part of the buffer
    // is handed back as an answer.
    EXPECT_EQ(r.information, c.status == STATUS_SUCCESS ? c.information : 0u);
  }
}

TEST_F(ServiceTest, AnswersCarryTheirValues) {
  Result version = Send(*device_, IOCTL_CAPI_GET_VERSION, {}, 8);
  // Compared byte by byte, so the byte order of the answer is part of what is tested.
  EXPECT_EQ(version.output, (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 7, 0}));
  Result missing = Send(*device_, IOCTL_CAPI_GET_MANUFACTURER, Words({99}), 68);
  // An unknown controller does not fail the request: the status is success and the error code is
  // the whole answer, 4 of the 68 bytes offered.
  EXPECT_EQ(missing.output, Words({0x2002}));
  Result profile = Send(*device_, IOCTL_CAPI_GET_PROFILE, Words({1}), 68);
  // The answer starts with a 4 byte info value, 0 for success, and the 64 byte profile follows, so
  // the controller count is at offset 4.
  EXPECT_EQ(profile.output[0], 0);
  EXPECT_EQ(profile.output[4], 2);  // the controllers installed
  Result noLine = Send(*device_, IOCTL_CAPI_GET_PROFILE, Words({9}), 68);
  // Unlike the manufacturer request, this one returns all 68 bytes on an error, with the profile
  // part zeroed.
  EXPECT_EQ(noLine.output, Cat({Words({kInfoIllegalController}), Bytes(64, 0)}));
  // Configuration space of an adapter without a bus reads as 0xFF.
  Result space = Send(*device_, IOCTL_CAPI_READ_CONFIG_SPACE, Words({kAdapter1, 0, 4}), 16);
  EXPECT_EQ(space.output, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  // Id 0 addresses all adapters. The new state is then read from the adapter object, since the
  // request itself returns no data.
  Result state = Send(*device_, IOCTL_CAPI_SET_ADAPTER_STATE, Words({0, 1}), 0);
  ASSERT_EQ(state.status, STATUS_SUCCESS);
  EXPECT_EQ(FindAdapter(kAdapter1)->State(), 1);
}

// Every request is sent twice with the same input. The success for root shows that the input is
// valid, so the refusal before it can only come from the peer. A new row therefore needs complete
// sizes and a known adapter id.
TEST_F(ServiceTest, UnprivilegedPeersAreRefusedAdministrativeRequests) {
  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output;
  };
  // The memory requests also answer STATUS_ACCESS_DENIED for an address outside the heap, so they
  // need a live block for the root half to succeed.
  void* block = AllocHeap(64, __FILE__, __LINE__);
  const std::vector<Case> administrative = {
      {IOCTL_CAPI_SET_ADAPTER_STATE, Words({kAdapter1, 0}), 0},
      {IOCTL_CAPI_READ_CONFIG_SPACE, Words({kAdapter1, 0, 4}), 4},
      {IOCTL_CAPI_WRITE_CONFIG_SPACE, Words({kAdapter1, 0, 4, 0}), 0},
      {IOCTL_CAPI_BOOT_DSP, Words({kAdapter1, 0}), 0},
      {IOCTL_CAPI_READ_EEPROM, Words({kAdapter1, 0, 4}), 4},
      {IOCTL_CAPI_WRITE_EEPROM, Words({kAdapter1, 0, 4, 0}), 0},
      {IOCTL_CAPI_READ_KERNEL_MEMORY, KernelRequest(block, 4), 4},
      {IOCTL_CAPI_WRITE_KERNEL_MEMORY, KernelRequest(block, 4, {1, 2, 3, 4}), 0},
      {IOCTL_CAPI_SET_TRACE_LEVEL, Words({1}), 0},
      {IOCTL_CAPI_READ_TRACE, {}, 32768},
  };
  for (const Case& c : administrative) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Send(*device_, c.code, c.input, c.output, Peer::kNobody).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Send(*device_, c.code, c.input, c.output, Peer::kRoot).status, STATUS_SUCCESS);
  }
  // The counterpart: a harmless query stays open to the unprivileged peer, so the refusals above
  // are not a general one.
  EXPECT_EQ(Send(*device_, IOCTL_CAPI_GET_VERSION, {}, 8, Peer::kNobody).status, STATUS_SUCCESS);
  FreeMemory(block);
}

TEST_F(ServiceTest, DriverMemoryOnlyInsideHeapBlocks) {
  auto* block = static_cast<uint8_t*>(AllocHeap(64, __FILE__, __LINE__));
  ASSERT_NE(block, nullptr);
  // A different value in each byte, so a read from a wrong offset cannot match.
  for (int i = 0; i < 64; ++i) block[i] = uint8_t(i);

  struct Case {
    uint32_t length;
    bool allowed;
  };
  // 64 reaches exactly the last byte of the block, 200 starts in it but runs past its end.
  for (const Case& c : {Case{1, true}, Case{2, true}, Case{4, true}, Case{64, true}, Case{200, false}}) {
    SCOPED_TRACE(c.length);
    // The output length equals the requested length, so the case of 200 passes the size check and
    // is refused for its address range.
    Result r = Send(*device_, IOCTL_CAPI_READ_KERNEL_MEMORY, KernelRequest(block, c.length), c.length);
    EXPECT_EQ(r.status, c.allowed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
    if (c.allowed) {
      EXPECT_EQ(r.output, std::vector<uint8_t>(block, block + c.length));
    }
  }
  // These 4 bytes lie wholly within the 64 of the block; the request is refused because the
  // address must be the one AllocHeap returned.
  Result write = Send(*device_, IOCTL_CAPI_WRITE_KERNEL_MEMORY, KernelRequest(block + 3, 4, {9, 9, 9, 9}), 0);
  EXPECT_EQ(write.status, STATUS_ACCESS_DENIED);  // not the start of a block
  write = Send(*device_, IOCTL_CAPI_WRITE_KERNEL_MEMORY, KernelRequest(block, 2, {0xAB, 0xCD}), 0);
  EXPECT_EQ(write.status, STATUS_SUCCESS);
  EXPECT_EQ(block[0], 0xAB);
  EXPECT_EQ(block[1], 0xCD);
  // From here on block serves only as a number to send; the test must not read through it.
  FreeMemory(block);
  // A freed block is no longer reachable.
  EXPECT_EQ(Send(*device_, IOCTL_CAPI_READ_KERNEL_MEMORY, KernelRequest(block, 4), 4).status, STATUS_ACCESS_DENIED);
}

// ---------------------------------------------------------------------------
// The configuration block without the SIP passwords

Bytes Text(uint16_t key, const std::string& text) {
  // The short form has one length byte, and 0xFF there introduces the long form, so text must stay
  // below 255 characters. An empty text gives a payload of a single 0.
  Bytes payload{uint8_t(text.size())};
  payload.insert(payload.end(), text.begin(), text.end());
  return Record(key, payload);
}
// The long form of a string: 0xFF, u16 n, n bytes.
Bytes LongText(uint16_t key, const std::string& text) {
  Bytes payload{0xFF};
  // "secret-proxy" has 12 characters and gives a payload of 3 + 12 = 15 bytes. The long form is
  // used for short texts too, so that both forms pass through the removal of passwords.
  Put16(&payload, uint32_t(text.size()));
  payload.insert(payload.end(), text.begin(), text.end());
  return Record(key, payload);
}
// Searches the raw bytes without parsing records, so a password left behind anywhere in a copy is
// found.
bool Holds(const Bytes& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}
// Copies the block and checks the contract of CopyConfigWithoutSecrets on the way: a null output
// only measures and must give the same length, the copy is never longer than the block, and the
// byte behind it is untouched. The additional byte in out keeps out[length] valid even when
// nothing was removed.
Bytes WithoutSecrets(const Bytes& block) {
  Bytes out(block.size() + 1, 0xEE);
  const size_t length = CopyConfigWithoutSecrets(block.data(), block.size(), out.data());
  EXPECT_EQ(length, CopyConfigWithoutSecrets(block.data(), block.size(), nullptr));
  EXPECT_LE(length, block.size());
  EXPECT_EQ(out[length], 0xEE) << "wrote past its length";
  out.resize(length);
  return out;
}

const uint16_t kLoopbackCode = ModelTable[kModelRowLoopbackBri].modelCode;

TEST_F(ServiceTest, OnlyAdministrativePeersReadTheSipPasswords) {
  // One password in the short form and one in the long form, next to a user name that must
  // survive.
  const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                           AdapterRec(kLoopbackCode, 0, 0,
                                      {CapiLine({Text(cfgkey::SIPRegistrarUser, "alice"),
                                                 Text(cfgkey::SIPRegistrarPswd, "secret-registrar"),
                                                 LongText(cfgkey::SIPProxyPswd, "secret-proxy")},
                                                2),
                                       CapiLine({}, 2)})});
  ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
  // The driver wrote the bound adapter's id into its copy.
  const Bytes current(CurrentConfigBlock().Start(), CurrentConfigBlock().End());
  ASSERT_EQ(current.size(), block.size());
  // Without this the comparison below could pass for a block that never held the passwords.
  ASSERT_TRUE(Holds(current, "secret-registrar") && Holds(current, "secret-proxy"));
  // Unknown credentials, a sender inside the host, count as privileged here just like root.
  for (const Peer peer : {Peer::kInside, Peer::kRoot}) {
    const Result whole = Send(*device_, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768, peer);
    EXPECT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.output, current);
  }
  // The same block with the two values empty, every length adjusted.
  const Bytes withoutSecrets = Cat({Dword(CFG_CAPI_SERVICE, 1),
                              AdapterRec(kLoopbackCode, 0, 0,
                                         {CapiLine({Text(cfgkey::SIPRegistrarUser, "alice"),
                                                    Text(cfgkey::SIPRegistrarPswd, ""), Text(cfgkey::SIPProxyPswd, "")},
                                                   2),
                                          CapiLine({}, 2)})});
  // A password of either form becomes a short empty string. The registrar's shrinks by 16 bytes
  // and the proxy's by 14, so the copy is 30 bytes shorter, and the lengths of the line and the
  // adapter around them must shrink with it.
  Bytes expected = withoutSecrets;
  // Offset 14 is the 8 byte Dword record, the 4 byte record header of the adapter and 2 bytes of
  // its payload. A record added before the adapter moves it.
  std::copy(current.begin() + 14, current.begin() + 16, expected.begin() + 14);  // the AdapterID
  const Result redacted = Send(*device_, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768, Peer::kNobody);
  EXPECT_EQ(redacted.status, STATUS_SUCCESS);
  EXPECT_EQ(redacted.output, expected);
  EXPECT_TRUE(ValidateConfigBlock(redacted.output.data(), redacted.output.size()));
  // An output that holds the shorter copy but not the block is enough.
  EXPECT_EQ(Send(*device_, IOCTL_CAPI_GET_CONFIGURATION, {}, uint32_t(expected.size()), Peer::kNobody).status,
            STATUS_SUCCESS);
  // One byte less is refused, so for this peer the size check measures the shortened copy.
  EXPECT_EQ(Send(*device_, IOCTL_CAPI_GET_CONFIGURATION, {}, uint32_t(expected.size() - 1), Peer::kNobody).status,
            STATUS_INSUFFICIENT_RESOURCES);
}

// Blocks the driver would refuse still give a valid copy without the
// secrets: the walk keeps the whole records before a broken one.
TEST(ConfigWithoutSecretsTest, HostileBlocksGiveValidCopiesWithoutTheSecrets) {
  // The password record takes 4 header bytes, 1 length byte and 6 characters, 11 in all, and the
  // line around it 15.
  const Bytes secretLine = PlainLine({Text(cfgkey::SIPProxyPswd, "secret")});
  Bytes truncatedLine = AdapterRec(kLoopbackCode, 0, 0, {secretLine});
  // The adapter still announces 16 + 15 = 31 bytes but only 29 are left, so the whole record is
  // dropped.
  truncatedLine.resize(truncatedLine.size() - 2);  // the adapter runs past the block
  Bytes overlongKey = PlainLine({Text(cfgkey::SIPRegistrarPswd, "secret")});
  // The line header fills bytes 0 to 3 and the key's number bytes 4 and 5, so byte 6 is the low
  // byte of the key's length: 64 instead of 11.
  overlongKey[6] = 0x40;  // the key's length runs past its line
  Bytes zeroLength = PlainLine({Text(cfgkey::SIPRegistrarPswd, "secret"), Record(cfgkey::SPID, {})});
  // The empty SPID record is just its 4 header bytes at the end, with the length in the last two.
  // Lengths include the header, so 0 is invalid, and a walk that trusted it would never advance.
  zeroLength[zeroLength.size() - 2] = 0;  // the SPID record's length is 0
  struct Case {
    const char* name;
    Bytes block;
    size_t expectedLength;  // of the copy
  };
  // The sums count 16 for the adapter header, 4 for a line header, 5 for an emptied password. In
  // "line inside a line" the inner line keeps its 4 + 11 bytes unchanged and the outer password
  // shrinks to 5, 40 in total. An adapter too short for its header is left out but has a usable
  // length, so the walk goes on and keeps the 8 byte Dword behind it.
  const std::vector<Case> cases = {
      {"adapter cut short", truncatedLine, 0},
      {"key longer than its line", AdapterRec(kLoopbackCode, 0, 0, {overlongKey}), 16 + 4},
      {"record of length 0 behind the secret",
       AdapterRec(kLoopbackCode, 0, 0, {zeroLength}), 16 + 4 + 5},
      {"line inside a line",
       AdapterRec(kLoopbackCode, 0, 0, {Container(CFG_LINE, {secretLine, Text(cfgkey::SIPProxyPswd, "secret")})}),
       16 + 4 + 4 + 11 + 5},
      {"adapter too short for its header", Cat({Record(CFG_ADAPTER, {1, 2}), Dword(CFG_GLOBAL, 1)}), 8},
      {"password that is no string", AdapterRec(kLoopbackCode, 0, 0, {PlainLine({Record(cfgkey::SIPProxyPswd, {})})}),
       16 + 4 + 4},
      {"empty block", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes copy = WithoutSecrets(c.block);
    EXPECT_EQ(copy.size(), c.expectedLength);
    // An empty copy is a permitted result and is not put to the validator.
    EXPECT_TRUE(copy.empty() || ValidateConfigBlock(copy.data(), copy.size()));
    // Only the password directly in a line is a password; the nested line
    // is not read as one by anybody, but its record is whole.
    if (std::string(c.name) != "line inside a line") {
      EXPECT_FALSE(Holds(copy, "secret"));
    }
  }
}

}  // namespace
}  // namespace morvane
