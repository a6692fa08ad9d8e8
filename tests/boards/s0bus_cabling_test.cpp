// ctest-labels: boards boards-s0 host
// The host's cables between ports of simulated boards: the option's text,
// and which joins the hardware accepts (a board without a chip model, a
// port the board lacks, boards of different line kinds are refused with a
// message), that a chain of cables puts its ports on one bus, and the
// control lines that pull and plug a port's cable at run time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/cabling.h"
#include "platform/host/host_options.h"

namespace morvane::host {
namespace {

TEST(S0BusCabling, CableTextIsBoardColonPortDashBoardColonPort) {
  struct Case {
    const char* text;
    bool ok;
    CableEnd a, b;
  };
  const Case cases[] = {
      {"0:0-0:1", true, {0, 0}, {0, 1}},
      {"1:7-0:3", true, {1, 7}, {0, 3}},
      {"12:0-3:1", true, {12, 0}, {3, 1}},
      {"0:0-0:0", false, {}, {}},  // a port to itself
      {"0:0", false, {}, {}},
      {"0-1", false, {}, {}},
      {"a:0-0:1", false, {}, {}},
      {"0:0-0:", false, {}, {}},
      {"0:-1-0:1", false, {}, {}},
      {"0:1-0:2-0:3", false, {}, {}},
      {"9999:0-0:1", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Cable cable;
    std::string error;
    EXPECT_EQ(ParseCable(c.text, &cable, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(cable.a, c.a);
      EXPECT_EQ(cable.b, c.b);
    } else {
      EXPECT_NE(error, "");
    }
  }
}

TEST(S0BusCabling, HostOptionTakesCablesAndRefusesBadOnes) {
  const char* good[] = {"morvane", "--board", "Velmora Moor 2 NT", "--cable", "0:0-0:1", "--cable", "0:1-0:0"};
  HostOptions options;
  std::string error;
  ASSERT_TRUE(ParseHostOptions(7, const_cast<char**>(good), &options, &error)) << error;
  EXPECT_EQ(options.cables.size(), 2u);
  for (const std::vector<const char*>& bad :
       {std::vector<const char*>{"morvane", "--cable"}, std::vector<const char*>{"morvane", "--cable", "0:0"}}) {
    HostOptions refused;
    EXPECT_FALSE(ParseHostOptions(int(bad.size()), const_cast<char**>(bad.data()), &refused, &error));
    EXPECT_NE(error.find("--cable"), std::string::npos) << error;
  }
  EXPECT_NE(std::string(HostUsage()).find("--cable"), std::string::npos);
}

TEST(S0BusCabling, HardwareRefusesCablesItCannotLay) {
  struct Case {
    const char* name;
    std::vector<Cable> cables;
    bool ok;
  };
  const Case cases[] = {
      {"ports of one board", {{{0, 0}, {0, 1}}}, true},
      {"a chain over two boards", {{{0, 0}, {0, 1}}, {{0, 1}, {1, 3}}}, true},
      {"a port the board lacks", {{{0, 0}, {0, 2}}}, false},
      {"a board that does not exist", {{{0, 0}, {5, 0}}}, false},
      {"a board without a chip model", {{{0, 0}, {2, 0}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHardware hardware;
    EXPECT_NE(hardware.AddBoard("Velmora Moor 2 NT"), nullptr);
    EXPECT_NE(hardware.AddBoard("Velmora Moor 4"), nullptr);
    EXPECT_EQ(hardware.AddBoard("Loopback BRI"), nullptr) << "no hardware";
    std::string error;
    EXPECT_EQ(hardware.Connect(c.cables, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error, "");
    }
  }
}

TEST(S0BusCabling, ControlLinesPullAndPlugCabledPortsAndRefuseTheRest) {
  SimulatedHardware hardware;
  ASSERT_NE(hardware.AddBoard("Velmora Moor 4"), nullptr);
  std::string error;
  ASSERT_TRUE(hardware.Connect({{{0, 0}, {0, 1}}}, &error)) << error;
  struct Case {
    const char* line;
    bool ok;
  };
  const Case cases[] = {
      {"pull 0:0", true},
      {"plug 0:0", true},
      {"pull 0:1\r", true},
      {"plug 0:1  ", true},
      {"", true},  // an empty line asks for nothing
      {"pull 0:2", false},  // on the board, on no cable
      {"pull 0:9", false},
      {"pull 3:0", false},
      {"pull", false},
      {"pull ", false},
      {"unplug 0:0", false},
      {"PULL 0:0", false},
      {"pull 0:0 0:1", false},
      {"pull 0:0-0:1", false},
      {"pull -1:0", false},
      {"pull 99999999999:0", false},
      {"pull\t0:0", false},
      {"ais 0:0", false},    // an S0 bus has no alarm indication signal
      {"noais 0:1", false},
      {"ais 0:2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    error.clear();
    EXPECT_EQ(hardware.Control(c.line, &error), c.ok) << error;
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
}

TEST(S0BusCabling, NoControlWithoutCables) {
  SimulatedHardware hardware;
  std::string error;
  EXPECT_FALSE(hardware.Control("pull 0:0", &error));
  EXPECT_NE(error.find("no cable"), std::string::npos) << error;
  EXPECT_FALSE(hardware.PlugPort({0, 0}, true));
}

}  // namespace
}  // namespace morvane::host
