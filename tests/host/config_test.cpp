// ctest-labels: device host
// The driver as the programs meet it: the real host on a state directory of
// its own, reached through its control socket. Service requests, a
// configuration with a loopback adapter set, read back and applied again
// after a restart, what the driver publishes in the registry, and the
// administrative requests refused to an unprivileged peer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/models.h"
#include "morvane/system/ioctlnt.h"
#include "morvane/system/ioctlsvc.h"
#include "platform/ctlclient.h"
#include "platform/registry.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/host_process.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using platform::ControlHandle;
using namespace morvane::testing;
using Host = testing_support::HostProcess;

// Starts the host as a separate process on a fresh state directory, sends it control requests and
// compares the status and bytes that come back. The tests send each request through Call, which
// returns the status and the trimmed reply as an Answer. The fixture supplies only the directories
// and the connection, so a test starts its own host, releases its handle and then stops the host,
// in that order. The restart test runs two hosts one after the other on the same directory and
// opens the registry itself once both have ended.
struct Answer {
  platform::NTSTATUS status = 0;
  std::vector<uint8_t> bytes;
};

// Offers a buffer of outputLength bytes and cuts it to what was transferred, so the size of the
// reply can be checked too: a 32768-byte read of the default configuration comes back as 16 bytes.
// Empty input or output is passed as a null pointer with length 0.
Answer Call(ControlHandle& handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength) {
  Answer answer;
  answer.bytes.resize(outputLength);
  uint32_t transferred = 0;
  answer.status = handle.DeviceIoControl(code, input.empty() ? nullptr : input.data(), uint32_t(input.size()),
                                         answer.bytes.empty() ? nullptr : answer.bytes.data(), outputLength,
                                         &transferred);
  // The smaller of the two counts is taken because resizing to a larger transferred count would
  // append zero bytes that were never received.
  answer.bytes.resize(transferred < outputLength ? transferred : outputLength);
  return answer;
}

std::vector<uint8_t> U32(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) Put32(&out, v);
  return out;
}

// One byte of the zeroed buffer is held back, so a value that fills the other 255 is still
// terminated. A failed query gives a visible text, which then shows up in the failed comparison.
std::string QueryText(const platform::RegistryKey& key, const char* name) {
  char text[256] = {};
  platform::RegType type;
  uint32_t length = 0;
  if (key.QueryValue(name, &type, text, sizeof text - 1, &length) != platform::STATUS_SUCCESS) return "<missing>";
  return text;
}

// Copies the bytes because a word in a reply need not be aligned. An offset whose four bytes do
// not fit reads as 0: in a 16-byte reply, 12 is the last offset that yields data.
uint32_t ReadU32(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Two loopback lines of two channels, each with a CAPI service; the first
// also with a RAS service.
Bytes LoopbackBlock() {
  const Bytes rasLine =
      Record(CFG_LINE, Cat({Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 2)}),
                            Container(CFG_RAS_SERVICE, {Dword(cfgkey::Channels, 2)})}));
  // The single record ahead of the adapter is eight bytes long, and WithoutAdapterId counts on
  // that. Another record placed before the adapter would shift the bytes it clears.
  return Cat({Dword(CFG_CAPI_SERVICE, 1),
              AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0, {rasLine, CapiLine({}, 2)})});
}

// The block with the adapter header's AdapterID, which the driver writes
// into its copy, cleared.
Bytes WithoutAdapterId(Bytes block) {
  // The adapter record starts at byte 8 and the ID is in its bytes 6 and 7, so bytes 14 and 15 of
  // the block are cleared. A block under 20 bytes is returned unchanged. Both sides of a
  // comparison must go through here.
  if (block.size() >= 8 + 12) block[8 + 6] = block[8 + 7] = 0;
  return block;
}

// No host is started here, because the tests need control over its lifetime and one of them needs
// two in turn.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing_support::PublicScratchDir();
    state_ = scratch_ + "/state";
  }
  // A host local to the test body is already destroyed when this runs. The error code overload
  // does not throw, so a leftover file cannot fail the test.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  // Each call makes a new connection. ASSERT macros cannot be used in a function that returns a
  // value, so callers assert on the returned handle themselves.
  std::unique_ptr<ControlHandle> Open() {
    std::unique_ptr<ControlHandle> handle;
    EXPECT_EQ(ControlHandle::OpenSocket(state_ + "/run/CAPI201", &handle), platform::STATUS_SUCCESS);
    return handle;
  }
  std::string scratch_;
  std::string state_;
};

TEST_F(ConfigTest, InformationRequests) {
  Host host(scratch_, {"--root", state_});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  auto handle = Open();
  ASSERT_TRUE(handle);

  Answer version = Call(*handle, IOCTL_CAPI_GET_VERSION, {}, 8);
  ASSERT_EQ(version.status, platform::STATUS_SUCCESS);
  // Read as 16-bit numbers, low byte first, this is 2, 0, 3, 7. The last two agree with the 3.7 in
  // the version string below.
  EXPECT_EQ(version.bytes, (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 7, 0}));

  Answer text = Call(*handle, IOCTL_CAPI11_GET_VERSION_STRING, {}, 68);
  ASSERT_EQ(text.status, platform::STATUS_SUCCESS);
  // The first four bytes carry a result word and the text follows at byte 4. The banner reply
  // further down has no such word and starts with its text.
  EXPECT_EQ(ReadU32(text.bytes, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(text.bytes.data() + 4), "Version 1.1, Profil A, Rev. 3.7.24-g7090e17");

  Answer banner = Call(*handle, IOCTL_CAPI_GET_BANNER, {}, 128);
  ASSERT_EQ(banner.status, platform::STATUS_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(banner.bytes.data()), kDriverBanner);
  // Ties the banner to the revision spelled out in the version string above, so the two have to be
  // changed together.
  EXPECT_NE(std::string(kDriverBanner).find("3.7.24-g7090e17"), std::string::npos);

  Answer manufacturer = Call(*handle, IOCTL_CAPI_GET_MANUFACTURER, {}, 68);
  ASSERT_EQ(manufacturer.status, platform::STATUS_SUCCESS);
  EXPECT_EQ(ReadU32(manufacturer.bytes, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(manufacturer.bytes.data() + 4), kDriverBanner);
  // An unknown controller does not fail the request itself: the status is success, and the CAPI
  // error fills the result word. No text follows, so the reply is four bytes although 68 were
  // offered.
  Answer noController = Call(*handle, IOCTL_CAPI_GET_MANUFACTURER, U32({99}), 68);
  ASSERT_EQ(noController.status, platform::STATUS_SUCCESS);
  EXPECT_EQ(noController.bytes, U32({0x2002}));

  Answer installed = Call(*handle, IOCTL_CAPI_INSTALLED, {}, 4);
  ASSERT_EQ(installed.status, platform::STATUS_SUCCESS);
  EXPECT_EQ(installed.bytes, U32({0}));

  // The model codes are the CRC-16 of the names the tools share.
  Answer models = Call(*handle, IOCTL_CAPI_GET_MODELS, {}, 134);
  ASSERT_EQ(models.status, platform::STATUS_SUCCESS);
  ASSERT_EQ(models.bytes.size(), 134u);
  // Collects each code that a known name can produce, so the loop below can check a row both
  // against the driver's table and against the names.
  std::set<uint16_t> named = {ComputeModelCode(kModelNameDspBoard), ComputeModelCode(kModelNameDummy),
                              ComputeModelCode(kModelNameDummyII)};
  for (size_t i = 0; i < kAdapterModelCount; ++i) named.insert(CodeOf(AdapterModelTable[i]));
  for (size_t row = 0; row < kModelTableRows; ++row) {
    // Codes are two bytes each, low byte first, so 134 bytes hold 67 of them and bytes 0x34 0x12
    // would give 0x1234. The shift binds tighter than the bitwise or.
    const uint16_t code = uint16_t(models.bytes[2 * row] | models.bytes[2 * row + 1] << 8);
    EXPECT_EQ(code, ModelTable[row].modelCode) << "row " << row;
    EXPECT_TRUE(named.count(code)) << "row " << row;
  }
  // Compares one row with a name written out here, which catches a table and a row constant that
  // have moved together.
  EXPECT_EQ(uint16_t(models.bytes[2 * kModelRowLoopbackBri] | models.bytes[2 * kModelRowLoopbackBri + 1] << 8),
            ComputeModelCode("Loopback BRI"));

  Answer serial = Call(*handle, IOCTL_CAPI_GET_SERIAL_NUMBER, {}, 8);
  ASSERT_EQ(serial.status, platform::STATUS_SUCCESS);
  EXPECT_EQ(serial.bytes.size(), 8u);

  // No line is configured: every line profile is refused.
  Answer missing = Call(*handle, IOCTL_CAPI_GET_PROFILE, U32({5}), 68);
  ASSERT_EQ(missing.status, platform::STATUS_SUCCESS);
  // As with the manufacturer request, the refusal is in the result word while the request's own
  // status is success.
  EXPECT_EQ(ReadU32(missing.bytes, 0), 0x1108u);
  EXPECT_EQ(Call(*handle, IOCTL_CAPI_GET_PROFILE, {}, 64).status, platform::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(*handle, IOCTL_CAPI_UNSUPPORTED, {}, 4).status, platform::STATUS_OBJECT_NAME_NOT_FOUND);

  handle.reset();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

TEST_F(ConfigTest, ConfigurationIsAppliedReadBackAndKeptAcrossARestart) {
  // Built outside both scopes, so the second host is measured against the same bytes the first one
  // was given.
  const Bytes block = LoopbackBlock();
  {
    Host host(scratch_, {"--root", state_});
    ASSERT_TRUE(host.WaitReady()) << host.Stderr();
    auto handle = Open();
    ASSERT_TRUE(handle);

    // The default block is in force before any configuration is set.
    Answer initial = Call(*handle, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768);
    ASSERT_EQ(initial.status, platform::STATUS_SUCCESS);
    // Two records of eight bytes: type 11, length 8, value 1, then type 12, length 8, value 1. The
    // length counts the record's own four header bytes.
    EXPECT_EQ(initial.bytes, (Bytes{11, 0, 8, 0, 1, 0, 0, 0, 12, 0, 8, 0, 1, 0, 0, 0}));

    Answer set = Call(*handle, IOCTL_CAPI_SET_CONFIGURATION, block, 0);
    ASSERT_EQ(set.status, platform::STATUS_SUCCESS);
    Answer back = Call(*handle, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768);
    ASSERT_EQ(back.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(WithoutAdapterId(back.bytes), WithoutAdapterId(block));
    // A buffer one byte too small must be refused outright instead of receiving a shortened block.
    EXPECT_EQ(Call(*handle, IOCTL_CAPI_GET_CONFIGURATION, {}, uint32_t(block.size() - 1)).status,
              platform::STATUS_INSUFFICIENT_RESOURCES);

    // The lines: two controllers with two channels each.
    Answer controllers = Call(*handle, IOCTL_CAPI_LIST_CONTROLLERS, {}, 1024);
    ASSERT_EQ(controllers.status, platform::STATUS_SUCCESS);
    // Each controller takes 12 bytes, starting with its number, and a zero word ends the list: 2 *
    // 12 + 4 = 28. An empty list, as for the applications below, is just that zero word.
    ASSERT_EQ(controllers.bytes.size(), 2 * 12 + 4u);
    EXPECT_EQ(ReadU32(controllers.bytes, 0), 1u);
    EXPECT_EQ(ReadU32(controllers.bytes, 12), 2u);
    EXPECT_EQ(ReadU32(controllers.bytes, 24), 0u);
    Answer applications = Call(*handle, IOCTL_CAPI_LIST_APPLICATIONS, {}, 1024);
    ASSERT_EQ(applications.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(applications.bytes, U32({0}));

    // The status area starts with the adapter's record: type 1, model code.
    Answer status = Call(*handle, IOCTL_CAPI_READ_STATUS, {}, 32768);
    ASSERT_EQ(status.status, platform::STATUS_SUCCESS);
    ASSERT_GE(status.bytes.size(), 12u);
    EXPECT_EQ(ReadU32(status.bytes, 0), StatusHeader(kStatusAdapter, 8));
    // Only the low 16 bits hold the model code; the upper half is masked off and not checked.
    EXPECT_EQ(ReadU32(status.bytes, 4) & 0xFFFF, ModelTable[kModelRowLoopbackBri].modelCode);

    // 128 is neither of the two controller numbers, yet it is answered with a profile, unlike the
    // 5 asked for when no line was configured.
    Answer profile = Call(*handle, IOCTL_CAPI_GET_PROFILE, U32({128}), 68);
    ASSERT_EQ(profile.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(ReadU32(profile.bytes, 0), 0u);
    EXPECT_EQ(profile.bytes[4], 2);  // the number of lines (controllers) counted
    Answer manufacturer = Call(*handle, IOCTL_CAPI_GET_MANUFACTURER, U32({1}), 68);
    ASSERT_EQ(manufacturer.status, platform::STATUS_SUCCESS);
    EXPECT_EQ(ReadU32(manufacturer.bytes, 0), 0u);

    // Trace: flags on, a traced request, its text record read back.
    ASSERT_EQ(Call(*handle, IOCTL_CAPI_SET_TRACE_LEVEL, U32({0xFFFFFFFF}), 0).status, platform::STATUS_SUCCESS);
    // Has to come after the flags are set, since this request is what produces the text looked for
    // in the trace.
    ASSERT_EQ(Call(*handle, IOCTL_CAPI_GET_BANNER, {}, 128).status, platform::STATUS_SUCCESS);
    // A refused read must leave the records in place, because the larger read that follows still
    // has to find them.
    EXPECT_EQ(Call(*handle, IOCTL_CAPI_READ_TRACE, {}, 16384).status, platform::STATUS_INSUFFICIENT_RESOURCES);
    Answer trace = Call(*handle, IOCTL_CAPI_READ_TRACE, {}, 32768);
    ASSERT_EQ(trace.status, platform::STATUS_SUCCESS);
    // Built from the whole range, since a C string would end at the first zero byte among the
    // binary records.
    const std::string records(trace.bytes.begin(), trace.bytes.end());
    EXPECT_NE(records.find(std::string("Manu: ") + kDriverBanner), std::string::npos);

    // A broken block is refused and changes nothing.
    Bytes broken = block;
    // Byte 2 is the low byte of the first record's length, which now claims eight bytes more than
    // the whole block. The single byte can hold that only while the block is no longer than 247
    // bytes.
    broken[2] = uint8_t(broken.size() + 8);
    EXPECT_EQ(Call(*handle, IOCTL_CAPI_SET_CONFIGURATION, broken, 0).status, platform::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(*handle, IOCTL_CAPI_SET_CONFIGURATION, Bytes(32772, 0), 0).status,
              platform::STATUS_INVALID_PARAMETER);
    // Reading the configuration again after both refusals shows that neither replaced any part of
    // the one in force.
    Answer kept = Call(*handle, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768);
    EXPECT_EQ(WithoutAdapterId(kept.bytes), WithoutAdapterId(block));

    handle.reset();
    ASSERT_EQ(host.Stop(), 0) << host.Stderr();
  }
  {
    // Nothing is set on this host before the read, so the block can only have come from the state
    // directory.
    Host host(scratch_, {"--root", state_});
    ASSERT_TRUE(host.WaitReady()) << host.Stderr();
    auto handle = Open();
    ASSERT_TRUE(handle);
    Answer back = Call(*handle, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768);
    EXPECT_EQ(WithoutAdapterId(back.bytes), WithoutAdapterId(block));
    Answer controllers = Call(*handle, IOCTL_CAPI_LIST_CONTROLLERS, {}, 1024);
    EXPECT_EQ(controllers.bytes.size(), 2 * 12 + 4u);
    handle.reset();
    ASSERT_EQ(host.Stop(), 0) << host.Stderr();
  }

  // What the driver published, read with the host gone.
  ASSERT_EQ(platform::RegistryInit(state_, scratch_ + "/inspect-user"), platform::STATUS_SUCCESS);
  // The registry was opened in this process only after both hosts had stopped, so these reads see
  // what was stored.
  platform::RegistryKey capi;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine, "Software\\CAPI20\\1", &capi),
            platform::STATUS_SUCCESS);
  uint32_t value = 0;
  EXPECT_EQ(capi.QueryDword("NumberOfControllers", &value), platform::STATUS_SUCCESS);
  EXPECT_EQ(value, 2u);
  for (const char* controller : {"1", "2"}) {
    platform::RegistryKey key;
    ASSERT_EQ(capi.OpenSubKey(controller, &key), platform::STATUS_SUCCESS) << controller;
    EXPECT_EQ(key.QueryDword("Channels", &value), platform::STATUS_SUCCESS);
    EXPECT_EQ(value, 2u);
  }
  // One WAN child for the line with a RAS service, below the class of
  // network adapters.
  platform::RegistryKey net;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::LocalMachine,
                                        "System\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}",
                                        &net),
            platform::STATUS_SUCCESS);
  int wanLines = 0;
  std::string name;
  // Indexes run upwards until the first one that fails. Children without a WanEndpoints value are
  // skipped, as the class key may hold others.
  for (uint32_t i = 0; net.EnumerateSubKey(i, &name) == platform::STATUS_SUCCESS; ++i) {
    platform::RegistryKey child;
    ASSERT_EQ(net.OpenSubKey(name.c_str(), &child), platform::STATUS_SUCCESS);
    uint32_t endpoints = 0;
    if (child.QueryDword("WanEndpoints", &endpoints) != platform::STATUS_SUCCESS) continue;
    ++wanLines;
    EXPECT_EQ(endpoints, 2u);
    // The adapter's name, its ordinal among adapters of its model, the line.
    const std::string description = QueryText(child, "DriverDesc");
    EXPECT_TRUE(description.ends_with(" [1] Line 1")) << description;
    // The shift is done before the bitwise or, so the stored text must be the decimal "258".
    EXPECT_EQ(QueryText(child, "Controller"), std::to_string(1 << 8 | 2));
    platform::RegistryKey tapi, line, channel;
    ASSERT_EQ(child.OpenSubKey("TAPI", &tapi), platform::STATUS_SUCCESS);
    ASSERT_EQ(tapi.OpenSubKey("Line0", &line), platform::STATUS_SUCCESS);
    EXPECT_EQ(line.OpenSubKey("Channel1", &channel), platform::STATUS_SUCCESS);
    // Channels are numbered from 0, so a line of two has Channel1 as its last and Channel2 must
    // not exist.
    EXPECT_NE(line.OpenSubKey("Channel2", &channel), platform::STATUS_SUCCESS);
  }
  // Each start of the host makes the record again under a new key.
  EXPECT_GE(wanLines, 1);
  // The keys still open are closed before the registry they belong to is shut down.
  net.Close();
  capi.Close();
  platform::RegistryShutdown();
}

// Administrative requests are refused to a peer that is neither root nor
// the host's user; the others are served to it.
TEST_F(ConfigTest, UnprivilegedPeerIsRefusedAdministrativeRequests) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  Host host(scratch_, {"--root", state_});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  // Let another user reach the socket at all; the driver decides the rest.
  ASSERT_EQ(chmod(state_.c_str(), 0711), 0);
  // Mode 0711 lets others pass through a directory without listing it. Connecting to the socket
  // also needs write permission on it, hence 0666 there.
  ASSERT_EQ(chmod((state_ + "/run").c_str(), 0711), 0);
  ASSERT_EQ(chmod((state_ + "/run/CAPI201").c_str(), 0666), 0);

  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t output;
    bool administrative;
  };
  // Filled before the fork, so the child only reads it. The administrative entries must be refused
  // for who is asking, so their arguments need not name anything that exists; the other entries
  // must succeed and therefore carry usable sizes.
  const std::vector<Case> cases = {
      {IOCTL_CAPI_GET_VERSION, {}, 8, false},
      {IOCTL_CAPI_INSTALLED, {}, 4, false},
      {IOCTL_CAPI_GET_CONFIGURATION, {}, 32768, false},
      {IOCTL_CAPI_SET_CONFIGURATION, LoopbackBlock(), 0, true},
      {IOCTL_CAPI_SET_ADAPTER_STATE, U32({0, 2}), 0, true},
      {IOCTL_CAPI_READ_CONFIG_SPACE, U32({0x80000001, 0, 4}), 4, true},
      {IOCTL_CAPI_WRITE_CONFIG_SPACE, U32({0x80000001, 0, 4, 0}), 0, true},
      {IOCTL_CAPI_BOOT_DSP, U32({0x80000001, 0}), 0, true},
      {IOCTL_CAPI_READ_EEPROM, U32({0x80000001, 0, 4}), 4, true},
      {IOCTL_CAPI_WRITE_EEPROM, U32({0x80000001, 0, 4, 0}), 0, true},
      {IOCTL_CAPI_READ_KERNEL_MEMORY, U32({0, 0, 4, 0}), 4, true},
      {IOCTL_CAPI_WRITE_KERNEL_MEMORY, U32({0, 0, 4, 0, 0}), 0, true},
      {IOCTL_CAPI_SET_TRACE_LEVEL, U32({1}), 0, true},
      {IOCTL_CAPI_READ_TRACE, {}, 32768, true},
  };
  // Only the child gives up root, which leaves the parent able to stop the host and remove its
  // files.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, since a process that is no longer root could not change
  // its group. Every path here ends in _exit, which keeps the child from running the parent's
  // destructors and the rest of the tests.
  if (child == 0) {
    // Only async-signal-safe work would be strictly proper here; the child
    // is a fresh client that ends with _exit and reports by its code.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // Connects only after the change of user, so the connection belongs to the unprivileged one.
    std::unique_ptr<ControlHandle> handle;
    if (ControlHandle::OpenSocket(state_ + "/run/CAPI201", &handle) != platform::STATUS_SUCCESS) _exit(11);
    int failures = 0;
    for (const Case& c : cases) {
      const platform::NTSTATUS status = Call(*handle, c.code, c.input, c.output).status;
      // The expected status depends on the case: access denied for an administrative request,
      // success for the rest. An administrative request that fails with some other error therefore
      // counts as a failure too.
      if (c.administrative ? status != platform::STATUS_ACCESS_DENIED : status != platform::STATUS_SUCCESS)
        ++failures;
    }
    handle.reset();
    // With 14 cases the code is at most 34, so it fits an exit status and cannot be confused with
    // 10 (user not changed) or 11 (socket not opened).
    _exit(failures == 0 ? 0 : 20 + failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The refused set-configuration left the default block in force.
  auto handle = Open();
  ASSERT_TRUE(handle);
  Answer kept = Call(*handle, IOCTL_CAPI_GET_CONFIGURATION, {}, 32768);
  // The default block is two records of eight bytes; the loopback block the child tried to set is
  // longer.
  EXPECT_EQ(kept.bytes.size(), 16u);
  handle.reset();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
}  // namespace morvane
