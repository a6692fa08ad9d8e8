// ctest-labels: comport host
// The virtual COM ports through the real host: a configuration with a
// loopback adapter and two ports gives `<run dir>/COM1` and `COM2`, which
// open as terminals; AT commands answer, COM2 rings and answers a call from
// COM1, text crosses both ways, "+++" between pauses and ATO go to command
// mode and back, ATH hangs up with NO CARRIER at the peer, and a port closed
// during a call clears it.
#include <string>
#include <thread>

#include "tests/host/comport_host.h"

namespace morvane::comporthost {
namespace {

TEST_F(ComPortHostTest, AtCommandsAnswerThroughThePty) {
  Terminal com1(Port(1));
  ASSERT_TRUE(com1.IsOpen());
  com1.Type("ATI0\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
  EXPECT_EQ(com1.Seen().substr(0, 5), "ATI0\r") << "echoed";
  com1.Clear();
  com1.Type("ATS99=1\r");
  ASSERT_TRUE(com1.Await("ERROR")) << com1.Seen();
}

TEST_F(ComPortHostTest, ACallCarriesTextBothWaysEscapesAndHangsUp) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  EXPECT_EQ(calleeSaid_, "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
  EXPECT_EQ(callerSaid_, "\r\nCONNECT 9600\r\n");
  com1.Type("hello from COM1");
  com2.Type("hello from COM2");
  ASSERT_TRUE(com2.Await("hello from COM1")) << com2.Seen();
  ASSERT_TRUE(com1.Await("hello from COM2")) << com1.Seen();
  com1.Clear();
  com2.Clear();

  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  EXPECT_EQ(com1.Seen(), "\r\nOK\r\n");
  ASSERT_TRUE(com2.Await("+++", 2)) << "the escape characters are data too";
  com1.Clear();
  com1.Type("ATO\r");
  ASSERT_TRUE(com1.Await("CONNECT")) << com1.Seen();
  com1.Clear();
  // Back online the escape is armed again by data and a pause.
  com1.Type("x");
  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  com1.Clear();
  com1.Type("ATH\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

TEST_F(ComPortHostTest, SpeedZeroHangsUpAndAnotherSpeedRaisesDtrAgain) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  com1.SetSpeed(B0);
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
  ASSERT_TRUE(com1.Await("NO CARRIER")) << com1.Seen();
  com1.SetSpeed(B19200);
  com1.Clear();
  com1.Quiet(300);
  com1.Type("AT\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
}

// Random bytes both ways at once through the ptys: what arrives is what was
// sent (transparent, preset 0).
TEST_F(ComPortHostTest, RandomBytesCrossBothWaysWhole) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  const std::string a = RandomBytes(20000, 12345), b = RandomBytes(20000, 54321);
  ExchangeBothWays(com1, a, com2, b, 20);
  EXPECT_TRUE(com2.Seen() == a) << com2.Seen().size() << " of " << a.size();
  EXPECT_TRUE(com1.Seen() == b) << com1.Seen().size() << " of " << b.size();
}

// A shell's "prog < COM1 > COM1" while a terminal holds the port: two
// opens close together (inotify merges them into one event) and two closes
// of different kinds. The port stays open and the call up until the
// terminal, the last holder, closes.
TEST_F(ComPortHostTest, ExtraOpensAndClosesOfTheSlaveKeepThePortOpen) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  for (int round = 0; round < 3; ++round) {
    const int in = open(Port(1).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    const int out = open(Port(1).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, "x", 1), 1);
    close(in);
    close(out);
    com2.Quiet(300);
  }
  EXPECT_EQ(com2.Seen(), "xxx") << "still online";
  com1.Quiet(1000);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  com1.Close();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

TEST_F(ComPortHostTest, ClosingAPortDuringACallClearsIt) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  com1.Close();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
  // The port opens again, idle, with the factory settings.
  Terminal again(Port(1));
  ASSERT_TRUE(again.IsOpen());
  again.Type("AT\r");
  ASSERT_TRUE(again.Await("OK")) << again.Seen();
  EXPECT_EQ(again.Seen(), "AT\r\r\nOK\r\n");
}

}  // namespace
}  // namespace morvane::comporthost
