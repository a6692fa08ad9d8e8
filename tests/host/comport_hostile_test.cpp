// ctest-labels: comport host
// Hostile serial programs on the virtual COM ports of the host: random
// bytes with NULs and endless lines in command mode, random bytes online,
// storms of opens and closes and of speed 0, writes that go on while the
// far end hangs up, an apply that removes a port in a call. The host
// keeps running, the port answers AT afterwards and the stop's leak report
// is empty.
#include <string>

#include "tests/host/comport_host.h"

namespace morvane::comporthost {
namespace {

// The modem still takes commands: a fresh line, AT, OK.
void AnswersAt(Terminal& port) {
  port.Quiet(100);
  port.Clear();
  port.Type("\rAT\r");
  ASSERT_TRUE(port.Await("OK")) << port.Seen().size() << " bytes: " << port.Seen().substr(0, 200);
}

TEST_F(ComPortHostTest, GarbageNulsAndHugeLinesInCommandMode) {
  Terminal com1(Port(1));
  ASSERT_TRUE(com1.IsOpen());
  com1.Type("ATE0\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
  // Random bytes with "AT" and CR among them, so some lines are commands;
  // ATD, ATZ and the like may dial or reset, never crash.
  std::string garbage = RandomBytes(32 * 1024, 7);
  for (size_t at = 0; at + 3 < garbage.size(); at += 97) garbage.replace(at, 3, at % 2 ? "AT\r" : "at");
  com1.Type(garbage);
  com1.Type(std::string(4096, '\0'));
  com1.Type("AT" + std::string(100 * 1024, 'S'));  // one line far longer than any command buffer
  com1.Quiet(500);
  ASSERT_TRUE(host_->Alive());
  ASSERT_NO_FATAL_FAILURE(AnswersAt(com1));
}

TEST_F(ComPortHostTest, RandomBytesOnlineThenTheEscapeStillWorks) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  const std::string noise = RandomBytes(16 * 1024, 99) + std::string(1024, '\0') + "+++" + RandomBytes(512, 3);
  ExchangeBothWays(com1, noise, com2, noise, 20);
  EXPECT_TRUE(com2.Seen() == noise) << com2.Seen().size() << " of " << noise.size();
  EXPECT_TRUE(com1.Seen() == noise) << com1.Seen().size() << " of " << noise.size();
  com1.Clear();
  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  com1.Type("ATH\r");
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
  ASSERT_NO_FATAL_FAILURE(AnswersAt(com2));
}

TEST_F(ComPortHostTest, OpenCloseStormsAndSpeedZeroStorms) {
  for (int i = 0; i < 200; ++i) {
    Terminal burst(Port(1));
    ASSERT_TRUE(burst.IsOpen()) << i;
    if (i % 3 == 0) burst.Type("AT\r");
  }
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  for (int i = 0; i < 50; ++i) {
    com1.SetSpeed(i % 2 ? B9600 : B0);
    if (i % 5 == 0) com1.Type("AT\r");
  }
  com1.SetSpeed(B9600);
  ASSERT_TRUE(host_->Alive());
  ASSERT_NO_FATAL_FAILURE(AnswersAt(com1));
  // Speed 0 and back again and again during a call, faster than the host
  // looks at the terminal's settings (it may see none of these), then a
  // drop held long enough to be seen: that one hangs up.
  com1.Type("ATE0\r");
  com2.Type("ATE0\r");
  ASSERT_TRUE(com1.Await("OK") && com2.Await("OK"));
  com1.Quiet(100);
  com2.Quiet(100);
  com1.Clear();
  com2.Clear();
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  for (int i = 0; i < 40; ++i) com1.SetSpeed(i % 2 ? B9600 : B0);
  com1.SetSpeed(B0);
  com1.Quiet(400);
  com1.SetSpeed(B9600);
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
  ASSERT_NO_FATAL_FAILURE(AnswersAt(com1));
  ASSERT_NO_FATAL_FAILURE(AnswersAt(com2));
}

TEST_F(ComPortHostTest, WritesGoOnWhileTheFarEndHangsUp) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk = RandomBytes(4096, 5);
    while (!stop) com1.TypeSome(chunk, 20);
  });
  // COM2 takes some, then leaves the call by closing.
  com2.Quiet(1000);
  com2.Close();
  ASSERT_TRUE(com1.Await("NO CARRIER", 15)) << com1.Seen().size();
  // Offline the flood goes to the command interpreter for a while.
  com1.Quiet(500);
  stop = true;
  flood.join();
  ASSERT_TRUE(host_->Alive());
  ASSERT_NO_FATAL_FAILURE(AnswersAt(com1));
  Terminal again(Port(2));
  ASSERT_TRUE(again.IsOpen());
  ASSERT_NO_FATAL_FAILURE(AnswersAt(again));
}

// An apply that leaves COM2 out while both ports are open in a call: the
// ports are taken down under their programs (the call cleared) and COM1
// comes back as a fresh port that answers AT; COM2's link goes.
TEST_F(ComPortHostTest, AnApplyRemovingAnOpenPortDuringACall) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  std::thread flood([&] { com2.TypeSome(RandomBytes(8192, 11), 1000); });
  ASSERT_NO_FATAL_FAILURE(Apply(Configuration({1})));
  flood.join();
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (fs::exists(Port(2)) && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(Port(2)));
  ASSERT_TRUE(host_->Alive());
  // The links go and come on the bridge's own thread: COM1's new link
  // follows COM2's removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(fs::exists(Port(1)));
  Terminal again(Port(1));
  ASSERT_TRUE(again.IsOpen());
  ASSERT_NO_FATAL_FAILURE(AnswersAt(again));
}

}  // namespace
}  // namespace morvane::comporthost
