// ctest-labels: siptxn voip
// The TCP stream framer: the header-end recogniser, Content-Length framing,
// a message larger than the buffer skipped by exactly its length with the
// bytes after it kept, a head that does not say where it ends stopping the
// stream, and the same messages whatever the segment boundaries.
#include "morvane/sip/sip_transport_framer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

// Checks how a byte stream is cut into SIP messages, first in its two building blocks, finding the
// end of a head and reading its length, then through the whole framer. Stream passes bytes to the
// framer and records what the callback reports as strings, so messages and errors form one ordered
// list that a test can compare. The framer keeps its state between feeds and must be initialised
// before the first one. Once a feed returns false, only another initialisation gets it going
// again.
const std::string kOptions = "OPTIONS sip:a@example.org SIP/2.0\r\nContent-Length: 0\r\n\r\n";
const std::string kOk = "SIP/2.0 200 OK\r\nl: 5\r\n\r\nhello";

// With a four-digit length the head takes 59 bytes, so a body of 2300 makes a message of 2359
// bytes, which the framer still delivers, while 2500 makes 2559, which it reports as too large.
std::string WithBody(size_t bodyLength, char fill = 'x') {
  return "MESSAGE sip:a@example.org SIP/2.0\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n\r\n" +
         std::string(bodyLength, fill);
}

// Passes its own address with every feed, which is how the static callback finds the list to
// append to.
struct Stream {
  sip_TcpFramer framer;
  std::vector<std::string> events;  // a message's text, or "error N"
  bool running = true;

  Stream() { sip_TcpFramerInit(&framer); }
  // The text is copied because the list is compared after the feed has returned. For any code but
  // kSipFrameOk the text and length are ignored and only the number is kept.
  static void Take(void* user, const char* text, size_t length, int code) {
    auto* s = static_cast<Stream*>(user);
    s->events.push_back(code == kSipFrameOk ? std::string(text, length) : "error " + std::to_string(code));
  }
  // Holds the result of the latest feed only.
  void Feed(const std::string& bytes) { running = sip_TcpFramerFeed(&framer, bytes.data(), bytes.size(), Take, this); }
  void FeedInPieces(const std::string& bytes, size_t piece) {
    for (size_t at = 0; at < bytes.size(); at += piece) Feed(bytes.substr(at, piece));
  }
};

// The state is carried from byte to byte. In CR CR LF CR LF the second CR has to count as a new
// start, and in CR LF CR CR LF it throws away the first line break, so another CR LF is needed.
TEST(HeaderEndRecogniserTest, OnlyCrLfCrLfEndsAHead) {
  struct Case {
    const char* bytes;
    bool ends;
  };
  const Case cases[] = {
      {"\r\n\r\n", true},   {"a\r\n\r\n", true}, {"\r\r\n\r\n", true}, {"\n\n", false},
      {"\r\n\n", false},    {"\r\n\r\r\n", false}, {"\r\n\r\r\n\r\n", true}, {"\n\r\n\r", false},
      {"x\r\nx\r\n", false},
  };
  for (const Case& c : cases) {
    uint8_t state = 0;
    for (const char* p = c.bytes; *p; ++p) state = sip_HeaderEndStep(state, uint8_t(*p));
    EXPECT_EQ(state == kSipHeaderEnd, c.ends) << testing::PrintToString(std::string(c.bytes));
  }
}

// The heads end with the line break of their last header, without the empty line. Repeated lengths
// are accepted when they agree. Eighteen digits are read, but nineteen are refused even though
// that number would fit in 64 bits.
TEST(FrameContentLengthTest, ReadsTheLengthLineOfAHead) {
  struct Case {
    std::string head;
    sip_FrameLength result;
    uint64_t value;
  };
  const Case cases[] = {
      {"INVITE x SIP/2.0\r\nContent-Length: 12\r\n", sip_FrameLength::kFound, 12},
      {"INVITE x SIP/2.0\r\ncontent-length:7 \r\n", sip_FrameLength::kFound, 7},
      {"INVITE x SIP/2.0\r\nl : 3\r\n", sip_FrameLength::kFound, 3},
      {"INVITE x SIP/2.0\r\nContent-Length: 4\r\nContent-Length: 4\r\n", sip_FrameLength::kFound, 4},
      {"INVITE x SIP/2.0\r\nVia: x\r\n", sip_FrameLength::kAbsent, 0},
      // A continuation line is part of the header before it, not a header.
      {"INVITE x SIP/2.0\r\nSubject: a\r\n l: 3\r\n", sip_FrameLength::kAbsent, 0},
      // The start line is no header, whatever it says.
      {"Content-Length: 9\r\nVia: x\r\n", sip_FrameLength::kAbsent, 0},
      {"INVITE x SIP/2.0\r\nContent-Length: 4\r\nl: 5\r\n", sip_FrameLength::kInvalid, 0},
      {"INVITE x SIP/2.0\r\nContent-Length: 12abc\r\n", sip_FrameLength::kInvalid, 0},
      {"INVITE x SIP/2.0\r\nContent-Length:\r\n", sip_FrameLength::kInvalid, 0},
      {"INVITE x SIP/2.0\r\nContent-Length: -1\r\n", sip_FrameLength::kInvalid, 0},
      {"INVITE x SIP/2.0\r\nContent-Length: 1234567890123456789\r\n", sip_FrameLength::kInvalid, 0},
      {"INVITE x SIP/2.0\r\nContent-Length: 123456789012345678\r\n", sip_FrameLength::kFound, 123456789012345678u},
  };
  for (const Case& c : cases) {
    uint64_t value = 0;
    EXPECT_EQ(sip_FrameContentLength(c.head.data(), c.head.size(), &value), c.result) << c.head;
    // The value has a meaning only when a length was found.
    if (c.result == sip_FrameLength::kFound) {
      EXPECT_EQ(value, c.value) << c.head;
    }
  }
}

TEST(TcpFramerTest, StreamsGiveTheirMessagesAndReports) {
  const std::string big = WithBody(3000);
  struct Case {
    const char* name;
    std::string bytes;
    // Bytes given per feed. The 29 bytes of kOk in threes take ten feeds: the head ends with the
    // eighth and the body with the tenth. In the case with pieces of 700, the fifth holds the last
    // 259 bytes of the skipped message and all 56 of the next, so skipping must stop inside a
    // piece.
    size_t piece;
    std::vector<std::string> events;
    bool running;
  };
  const Case cases[] = {
      {"two messages in one segment", kOptions + kOk, 4096, {kOptions, kOk}, true},
      {"keep-alive line breaks before a message", "\r\n\r\n" + kOptions, 4096, {kOptions}, true},
      {"body awaited over several segments", kOk, 3, {kOk}, true},
      {"too large, then a message in the same segment", big + kOk, 4096, {"error 1", kOk}, true},
      {"too large, skipped over several segments", big + kOptions, 700, {"error 1", kOptions}, true},
      {"too large body that looks like a message", WithBody(2500, '\n') + kOk, 1000, {"error 1", kOk}, true},
      {"a length beyond any stream takes every later byte", "A x SIP/2.0\r\nl: 99999999999\r\n\r\n" + kOk, 4096,
       {"error 1"}, true},
      {"a head without Content-Length stops the stream", "OPTIONS x SIP/2.0\r\nVia: a\r\n\r\n" + kOk, 4096,
       {"error 2"}, false},
      {"lengths that disagree stop the stream", "A x SIP/2.0\r\nl: 1\r\nl: 2\r\n\r\nab" + kOk, 4096,
       {"error 2"}, false},
      {"a head longer than the buffer stops the stream", "A x SIP/2.0\r\nX: " + std::string(2500, 'h'), 4096,
       {"error 5"}, false},
  };
  for (const Case& c : cases) {
    Stream s;
    s.FeedInPieces(c.bytes, c.piece);
    EXPECT_EQ(s.events, c.events) << c.name;
    EXPECT_EQ(s.running, c.running) << c.name;
  }
}

TEST(TcpFramerTest, MessagesAreTheSameWhereverTheStreamIsSplit) {
  const std::string stream = kOptions + kOk + WithBody(3000) + kOk + WithBody(2300) + kOptions;
  Stream whole;
  whole.Feed(stream);
  // The runs below are compared only with this one, so its count is checked against a fixed number
  // first.
  ASSERT_EQ(whole.events.size(), 6u);  // the one of 3,000 body bytes is a report
  EXPECT_TRUE(whole.running);
  // Byte by byte and at every split point into two segments.
  Stream bytes;
  bytes.FeedInPieces(stream, 1);
  EXPECT_EQ(bytes.events, whole.events);
  for (size_t split = 1; split < stream.size(); ++split) {
    Stream s;
    s.Feed(stream.substr(0, split));
    s.Feed(stream.substr(split));
    ASSERT_EQ(s.events, whole.events) << "split at " << split;
  }
  // Random segment sizes, as TCP may deliver them.
  std::mt19937 random(7);
  for (int run = 0; run < 50; ++run) {
    Stream s;
    for (size_t at = 0; at < stream.size();) {
      // The last piece may reach past the end; substr shortens it and the loop then stops.
      const size_t piece = std::uniform_int_distribution<size_t>(1, 3000)(random);
      s.Feed(stream.substr(at, piece));
      at += piece;
    }
    ASSERT_EQ(s.events, whole.events) << "run " << run;
  }
}

TEST(TcpFramerTest, StoppedStreamTakesNothingUntilItIsMadeAgain) {
  Stream s;
  s.Feed("OPTIONS x SIP/2.0\r\n\r\n");
  EXPECT_FALSE(s.running);
  s.Feed(kOptions);
  // One error in the list shows that the valid message fed after the stop was neither delivered
  // nor reported.
  EXPECT_EQ(s.events, std::vector<std::string>{"error 2"});
  sip_TcpFramerInit(&s.framer);  // a new connection
  s.Feed(kOptions);
  // The list still holds the earlier error, so only its last entry is compared.
  EXPECT_EQ(s.events.back(), kOptions);
}

}  // namespace
}  // namespace morvane
