// ctest-labels: boards boards-dsp host
// The host's side of the multi-port S0 boards with DSP and CPLD: their
// row in the cabling table (an S0 board, not the two-line E1 board its PCI
// id would also match, joinable to the HFC boards' S0 buses) and the
// --firmware option that names the folder of their images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/cabling.h"
#include "platform/host/host_options.h"

namespace morvane::host {
namespace {

TEST(VelmoraS0Cabling, LiskBoardsJoinS0BusesNotE1Lines) {
  struct Case {
    const char* name;
    const char* other;  // a second board, port 0 of it cabled to port 0
    bool ok;
  } cases[] = {
      {"to its own port", nullptr, true},
      {"to an HFC board", "Velmora Moor 2 NT", true},
      {"to an E1 board", "Velmora Karst 2 NT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHardware hardware;
    ASSERT_NE(hardware.AddBoard("Velmora Lisk 2 NT"), nullptr);
    std::vector<Cable> cables = {{{0, 0}, {0, 1}}};
    if (c.other) {
      ASSERT_NE(hardware.AddBoard(c.other), nullptr);
      cables = {{{0, 0}, {1, 0}}};
    }
    std::string error;
    EXPECT_EQ(hardware.Connect(cables, &error), c.ok) << error;
  }
  SimulatedHardware eight;
  ASSERT_NE(eight.AddBoard("Velmora Lisk 8"), nullptr);
  std::string error;
  EXPECT_TRUE(eight.Connect({{{0, 6}, {0, 7}}}, &error)) << error;
  EXPECT_FALSE(eight.Connect({{{0, 7}, {0, 8}}}, &error));
}

TEST(VelmoraS0Cabling, FirmwareOptionNamesADirectory) {
  const char* good[] = {"morvane", "--firmware", "/opt/velmora/firmware"};
  HostOptions options;
  std::string error;
  ASSERT_TRUE(ParseHostOptions(3, const_cast<char**>(good), &options, &error)) << error;
  EXPECT_EQ(options.firmware, "/opt/velmora/firmware");
  for (const std::vector<const char*>& bad :
       {std::vector<const char*>{"morvane", "--firmware"}, std::vector<const char*>{"morvane", "--firmware", ""}}) {
    HostOptions refused;
    EXPECT_FALSE(ParseHostOptions(int(bad.size()), const_cast<char**>(bad.data()), &refused, &error));
    EXPECT_NE(error.find("--firmware"), std::string::npos) << error;
  }
  EXPECT_NE(std::string(HostUsage()).find("--firmware DIR"), std::string::npos);
}

}  // namespace
}  // namespace morvane::host
