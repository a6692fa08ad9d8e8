// ctest-labels: runtime mainroad
#include "morvane/orlune/trace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/tracerecord.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace morvane {
namespace {

// Interrupt time just past a 32-bit millisecond wrap: records must carry the
// truncated tick.
constexpr uint64_t kStartMs = (uint64_t(1) << 32) + 1234;
constexpr uint32_t kCapacity = kTraceFirstChunkSize - kTraceChunkHeaderSize;

struct Record {
  uint16_t type;
  uint32_t time;
  std::vector<uint8_t> payload;
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

std::string Fmt(const char* format, ...) {
  char buffer[kTraceTextSize];
  va_list args;
  va_start(args, format);
  const int n = FormatText(buffer, format, args);
  va_end(args);
  EXPECT_EQ(size_t(n), std::strlen(buffer) + 1) << format;
  return buffer;
}

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

// The bytes one record adds to the stream.
std::vector<uint8_t> RecordBytes(uint16_t type, uint32_t time, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(kTraceHeaderSize);
  EncodeTraceHeader(TraceRecordHeader{type, uint16_t(payload.size()), time}, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::TestClock::Install(kStartMs * 10000);
    TraceRing::Free();
    TraceRing::Init();
    SetTraceFlags(0);
    SetDebugPrint(true);
    platform::SetDbgPrintSink([this](const char* line) {
      std::lock_guard<std::mutex> lock(debugMutex_);
      debugLines_.push_back(line);
    });
  }
  void TearDown() override {
    platform::SetDbgPrintSink(nullptr);
    TraceRing::Free();
    SetTraceFlags(0);
    SetDebugPrint(true);
    platform::TestClock::Uninstall();
  }

  static std::vector<uint8_t> Drain() {
    std::vector<uint8_t> stream;
    uint8_t block[4096];
    while (size_t n = TraceRing::Read(block, sizeof block)) stream.insert(stream.end(), block, block + n);
    return stream;
  }

  static std::vector<Record> Records() {
    const std::vector<uint8_t> stream = Drain();
    TraceRecordReader reader(stream.data(), stream.size());
    std::vector<Record> records;
    TraceRecordView view;
    while (reader.Next(&view)) {
      records.push_back(Record{view.header.type, view.header.time,
                               std::vector<uint8_t>(view.payload, view.payload + view.header.length)});
    }
    EXPECT_EQ(reader.Remaining(), 0u);
    return records;
  }

  // What was read so far plus the rest of the ring must be the model's bytes.
  static void ExpectStreamAfterDrain(std::vector<uint8_t> actual, const std::vector<uint8_t>& expected) {
    const std::vector<uint8_t> rest = Drain();
    actual.insert(actual.end(), rest.begin(), rest.end());
    ASSERT_EQ(actual.size(), expected.size());
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == actual.end()) << "first difference at byte " << (mismatch.first - actual.begin());
  }

  std::mutex debugMutex_;  // the sink may run on several threads at once
  std::vector<std::string> debugLines_;
};

// ---------------------------------------------------------------------------
// The format engine.

TEST(FormatText, EveryCode) {
  const uint8_t bytes[] = {1, 2, 3, 0xAB};
  const uint8_t shortStruct[] = {3, 'a', 'b', 'c'};
  const uint8_t longStruct[] = {0xFF, 2, 0, 'x', 'y'};
  const uint8_t emptyStruct[] = {0};
  char16_t wide[] = {u'W', u'i', u'd', u'e', 0};
  char16_t withZero[] = {u'a', u'b', 0, u'c'};
  char16_t highBytes[] = {0x0141, 0x2042};
  UNICODE_STRING unicode{8, 10, wide};
  UNICODE_STRING oddLength{5, 10, wide};
  UNICODE_STRING stopsAtZero{8, 8, withZero};
  UNICODE_STRING narrowed{4, 4, highBytes};
  UNICODE_STRING noBuffer{8, 8, nullptr};

  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text", Fmt("hello"), "hello"},
      {"%%", Fmt("100%%"), "100%"},
      {"%B", Fmt("%B", 0x1A2u), "A2"},
      {"%W", Fmt("%W", 0x1A2u), "01A2"},
      {"%D", Fmt("%D", 0x1A2u), "000001A2"},
      {"%D all bits", Fmt("%D", 0xDEADBEEFu), "DEADBEEF"},
      {"%p", Fmt("%p", reinterpret_cast<void*>(uintptr_t(0x0123456789ABCDEFull))), "0123456789ABCDEF"},
      {"%p null", Fmt("%p", static_cast<void*>(nullptr)), "0000000000000000"},
      {"%P", Fmt("%P", bytes, 3), "01 02 03"},
      {"%P upper case", Fmt("%P", bytes + 3, 1), "AB"},
      {"%P count 0", Fmt("[%P]", bytes, 0), "[]"},
      {"%P negative count uses both slots", Fmt("[%P]%d", bytes, -1, 5u), "[]5"},
      {"%P null", Fmt("[%P]", static_cast<const uint8_t*>(nullptr), 4), "[]"},
      {"%S", Fmt("<%S>", shortStruct), "<abc>"},
      {"%S long form", Fmt("<%S>", longStruct), "<xy>"},
      {"%S empty", Fmt("<%S>", emptyStruct), "<>"},
      {"%S null", Fmt("<%S>", static_cast<const uint8_t*>(nullptr)), "<>"},
      {"%U", Fmt("%U", &unicode), "Wide"},
      {"%U odd byte length", Fmt("%U", &oddLength), "Wi"},
      {"%U stops at a zero", Fmt("%U|", &stopsAtZero), "ab|"},
      {"%U narrows to the low byte", Fmt("%U", &narrowed), "AB"},
      {"%U without buffer", Fmt("<%U>", &noBuffer), "<>"},
      {"%U null", Fmt("%U", static_cast<UNICODE_STRING*>(nullptr)), "(null)"},
      {"%s", Fmt("<%s>", "text"), "<text>"},
      {"%s empty", Fmt("<%s>", ""), "<>"},
      {"%s null", Fmt("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"%u", Fmt("%u", u"Hi"), "Hi"},
      {"%u null", Fmt("%u", static_cast<const char16_t*>(nullptr)), "(null)"},
      {"%b", Fmt("%b", 7u), "07"},
      {"%b two digits", Fmt("%b:%b", 42u, 0u), "42:00"},
      {"%b above 99 keeps two digits", Fmt("%b", 123u), "23"},
      {"%c", Fmt("%c%c", 'O', 'K'), "OK"},
      {"%d 0", Fmt("%d", 0u), "0"},
      {"%d", Fmt("%d", 1234567u), "1234567"},
      {"%d unsigned", Fmt("%d", 0xFFFFFFFFu), "4294967295"},
      {"unknown code uses no argument", Fmt("%z%d", 5u), "z5"},
      {"lone % at the end", Fmt("ab%"), "ab"},
      {"mixed", Fmt("Constructing %s (%p) %d", "Controller", reinterpret_cast<void*>(uintptr_t(0x10)), 3u),
       "Constructing Controller (0000000000000010) 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

std::string Bounded(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatTextBounded(buffer, size, format, args);
  va_end(args);
  EXPECT_EQ(size_t(n), std::strlen(buffer) + 1);
  return buffer;
}

TEST(FormatText, OutputIsCutAtTheBufferEnd) {
  const std::string longText(300, 'x');
  char guarded[kTraceTextSize + 16];
  std::memset(guarded, '#', sizeof guarded);
  EXPECT_EQ(FormatString(guarded, "%s", longText.c_str()), int(kTraceTextSize));
  EXPECT_EQ(std::string(guarded), std::string(kTraceTextSize - 1, 'x'));
  for (size_t i = kTraceTextSize; i < sizeof guarded; ++i) ASSERT_EQ(guarded[i], '#') << i;

  char small[4];
  EXPECT_EQ(Bounded(small, sizeof small, "%s", "abcdef"), "abc");
  EXPECT_EQ(Bounded(small, sizeof small, "%D", 0x12345678u), "123");
  EXPECT_EQ(Bounded(small, 1, "%s", "abcdef"), "");
}

// Every piece of a text is cut at the byte where the room ends, whether it
// is copied as a run (literal text, strings, structs) or written digit by
// digit, and however little room is left when it starts.
TEST(FormatText, EachPieceIsCutWhereTheRoomEnds) {
  const uint8_t capiStruct[] = {4, 'w', 'x', 'y', 'z'};
  struct Case {
    size_t size;
    const char* format;
    std::string expected;
  };
  char buffer[16];
  const Case cases[] = {
      {6, "literal", "liter"},
      {8, "literal", "literal"},
      {7, "ab%Dcd", "ab1234"},      // the room ends inside the digits
      {11, "ab%Dcd", "ab12345678"},  // the digits fill it exactly
      {12, "ab%Dcd", "ab12345678c"},
      {5, "%d", "6553"},
      {6, "x%dy", "x6553"},
      {4, "%S%s", "wxy"},
      {7, "%S%s", "wxyzst"},
      {9, "%s!%s", "str!str"},
  };
  for (const Case& c : cases) {
    std::memset(buffer, '#', sizeof buffer);
    std::string got;
    if (std::strchr(c.format, 'D'))
      got = Bounded(buffer, c.size, c.format, 0x12345678u);
    else if (std::strchr(c.format, 'd'))
      got = Bounded(buffer, c.size, c.format, 65535u);
    else if (std::strchr(c.format, 'S'))
      got = Bounded(buffer, c.size, c.format, capiStruct, "str");
    else
      got = Bounded(buffer, c.size, c.format, "str", "str");
    EXPECT_EQ(got, c.expected) << c.format << " in " << c.size;
    for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << c.format << " wrote byte " << i;
  }
}

// Literal runs are copied in blocks: every run length around the block
// sizes, before and after a code, comes out whole or cut exactly where the
// room ends, with no byte written past it. The format lies in memory of
// exactly its size, so the sanitizers catch a read beyond its zero.
TEST(FormatText, LiteralRunsOfEveryLengthAreCopiedAndCut) {
  char buffer[96];
  for (size_t run = 0; run <= 40; ++run) {
    for (size_t tail = 0; tail <= 20; tail += 1 + tail / 4) {
      std::string text;
      for (size_t i = 0; i < run; ++i) text += char('A' + i % 26);
      std::string format = text + "%d";
      for (size_t i = 0; i < tail; ++i) format += char('a' + i % 26);
      const std::string expected = text + "7" + format.substr(run + 2);
      std::unique_ptr<char[]> exact(new char[format.size() + 1]);
      std::memcpy(exact.get(), format.c_str(), format.size() + 1);
      for (size_t size = 1; size <= expected.size() + 2; ++size) {
        std::memset(buffer, '#', sizeof buffer);
        ASSERT_EQ(Bounded(buffer, size, exact.get(), 7u), expected.substr(0, size - 1)) << format << " in " << size;
        for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << format << " wrote byte " << i;
      }
    }
  }
}

// Every code, cut at every size from one byte to past its whole text: the
// bounded output is always the unbounded text cut at the room's end, with
// its zero, the returned length matching, and no byte written beyond it.
TEST(FormatText, EveryCodeIsCutAtEverySize) {
  const uint8_t bytes[] = {0x01, 0xAB, 0x7F, 0xFE, 0x10};
  const uint8_t shortStruct[] = {5, 'a', 'b', 'c', 'd', 'e'};
  const uint8_t longStruct[] = {0xFF, 3, 0, 'x', 'y', 'z'};
  char16_t wide[] = {u'W', u'i', u'd', u'e', 0};
  UNICODE_STRING unicode{8, 10, wide};
  void* const pointer = reinterpret_cast<void*>(uintptr_t(0xFEDCBA9876543210ull));
  struct Case {
    const char* format;
    std::function<std::string(char*, size_t)> run;
  };
  auto with = [](const char* format, auto... args) {
    return Case{format, [=](char* buffer, size_t size) { return Bounded(buffer, size, format, args...); }};
  };
  const Case cases[] = {
      with("<%B>", 0x1C3u),
      with("<%W>", 0xBEEF1u),
      with("<%D>", 0xC0FFEE42u),
      with("<%p>", pointer),
      with("<%p|%p>", pointer, static_cast<void*>(nullptr)),
      with("<%P>", bytes, int(sizeof bytes)),
      with("<%S>", shortStruct),
      with("<%S>", longStruct),
      with("<%U>", &unicode),
      with("<%s>", "a string"),
      with("<%s>", static_cast<const char*>(nullptr)),
      with("<%u>", u"wide"),
      with("<%b>", 1234u),
      with("<%c%c>", 'o', 'k'),
      with("<%d>", 4294967295u),
      with("<%d>", 0u),
      with("<%%>"),
      with("<%z>"),
      with("<%"),
      with("Destructing InternalDSS1 %p", pointer),
      with("LoopbackAdapter::ClearChannel, slot=%d, new=%p, old=%p", 2u, pointer, static_cast<void*>(nullptr)),
  };
  char buffer[96];
  for (const Case& c : cases) {
    const std::string whole = c.run(buffer, sizeof buffer);
    ASSERT_LT(whole.size() + 2, sizeof buffer) << c.format;
    for (size_t size = 1; size <= whole.size() + 2; ++size) {
      std::memset(buffer, '#', sizeof buffer);
      ASSERT_EQ(c.run(buffer, size), whole.substr(0, size - 1)) << c.format << " in " << size;
      for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << c.format << " wrote byte " << i;
    }
  }
  EXPECT_EQ(cases[3].run(buffer, sizeof buffer), "<FEDCBA9876543210>");
  EXPECT_EQ(cases[4].run(buffer, sizeof buffer), "<FEDCBA9876543210|0000000000000000>");
  EXPECT_EQ(cases[20].run(buffer, sizeof buffer),
            "LoopbackAdapter::ClearChannel, slot=2, new=FEDCBA9876543210, old=0000000000000000");
}

// Arguments are read only as far as the text goes: each buffer below has
// exactly the size its argument claims or less, so the sanitizers catch any
// read beyond what the output can use.
TEST(FormatText, ArgumentReadsAreBounded) {
  char out[kTraceTextSize];

  std::vector<uint8_t> hundred(100, 0x5A);
  FormatString(out, "%P", hundred.data(), 1000000);  // 255 characters need 86 bytes
  EXPECT_EQ(std::strlen(out), kTraceTextSize - 1);
  EXPECT_EQ(std::string(out, 5), "5A 5A");

  std::vector<uint8_t> longStruct(3 + 1000, 'q');
  longStruct[0] = 0xFF;
  longStruct[1] = 1000 & 0xFF;
  longStruct[2] = 1000 >> 8;
  FormatString(out, "%S", longStruct.data());
  EXPECT_EQ(std::string(out), std::string(kTraceTextSize - 1, 'q'));

  std::unique_ptr<uint8_t[]> exact(new uint8_t[4]{3, 'a', 'b', 'c'});
  FormatString(out, "%S!", exact.get());
  EXPECT_STREQ(out, "abc!");

  std::unique_ptr<char16_t[]> chars(new char16_t[2]{u'o', u'k'});
  UNICODE_STRING unterminated{4, 4, chars.get()};
  FormatString(out, "%U!", &unterminated);
  EXPECT_STREQ(out, "ok!");
}

// Two pages, the second inaccessible: a text placed with its zero a few
// bytes before the first page's end faults on any read that crosses it.
class PageEnd {
 public:
  PageEnd() {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = memory == MAP_FAILED ? nullptr : static_cast<char*>(memory);
    if (base_) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~PageEnd() {
    if (base_) munmap(base_, 2 * page_);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;

  bool Ok() const { return base_ != nullptr; }
  // The text with `slack` bytes between its zero and the page end.
  const char* Place(const std::string& text, size_t slack) {
    char* at = base_ + page_ - slack - text.size() - 1;
    std::memcpy(at, text.c_str(), text.size() + 1);
    return at;
  }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

std::string Printf(const char* format, auto... args) {
  char text[64];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// What a literal run prints: "%%" a percent sign, and any other character
// after a '%' (flags, widths, precisions and length letters of other
// printf dialects among them) that character alone, taking no argument.
std::string LiteralModel(const std::string& run) {
  std::string text;
  for (size_t i = 0; i < run.size(); ++i) {
    if (run[i] == '%') ++i;
    if (i < run.size()) text += run[i];
  }
  return text;
}

// Runs of literal text, hostile ones included: foreign conversion syntax,
// '%' pairs, bytes above 0x7F, and lengths around the sixteen-byte blocks.
std::string RandomRun(std::mt19937& rng) {
  static const char* const kForeign[] = {"%%", "%08", "%-5", "%.3", "%ll", "%+", "% ", "%#", "%*", "%x", "%X", "%i", "%l", "%h", "%5"};
  static const char kBytes[] = "abcXYZ019 :,.()[]<>=/\x7F\x80\xC3\xA9\xFF";
  std::string run;
  const size_t length = rng() % 4 == 0 ? rng() % 70 : rng() % 20;
  while (run.size() < length) {
    if (rng() % 6 == 0)
      run += kForeign[rng() % std::size(kForeign)];
    else
      run += kBytes[rng() % (sizeof kBytes - 1)];
  }
  return run;
}

// Random texts of every conversion that takes an argument, around random
// literal runs, with edge values (zero, all bits, negative numbers passed
// as unsigned, 64-bit values, null, empty and over-long strings), checked
// against snprintf for the standard conversions and cut at every bound.
// The format and the string lie at a page end, so a read past either zero
// faults.
TEST(FormatText, RandomTextsMatchTheModelAtEveryBound) {
  PageEnd formatPage, stringPage;
  ASSERT_TRUE(formatPage.Ok() && stringPage.Ok());
  const unsigned kNumbers[] = {0u, 1u, 7u, 9u, 10u, 99u, 100u, 0x1A2u, 65535u, 0x7FFFFFFFu, 0x80000000u,
                               0xDEADBEEFu, 0xFFFFFFFFu, unsigned(-1), unsigned(-12345)};
  const uint64_t kWide[] = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x8000000000000000ull, ~0ull, 0x0123456789ABCDEFull};
  const std::string kStrings[] = {"", "x", std::string(15, 's'), std::string(16, 's'), std::string(17, 's'),
                                  "%d %s not codes", std::string(300, 'L')};
  std::mt19937 rng(20261216);
  auto number = [&] { return kNumbers[rng() % std::size(kNumbers)]; };
  std::vector<char> buffer(1024);
  for (int round = 0; round < 400; ++round) {
    std::string runs[9];
    for (std::string& run : runs) run = RandomRun(rng);
    const std::string format = runs[0] + "%B" + runs[1] + "%W" + runs[2] + "%D" + runs[3] + "%p" + runs[4] + "%s" +
                               runs[5] + "%d" + runs[6] + "%b" + runs[7] + "%c" + runs[8];
    const unsigned b = number(), w = number(), d = number(), decimal = number(), two = number();
    const uint64_t p = kWide[rng() % std::size(kWide)];
    const int c = int(1 + rng() % 255);
    const bool null = rng() % 8 == 0;
    const std::string& str = kStrings[rng() % std::size(kStrings)];
    const char* s = null ? nullptr : stringPage.Place(str, rng() % 18);
    const std::string expected =
        LiteralModel(runs[0]) + Printf("%02X", b & 0xFF) + LiteralModel(runs[1]) + Printf("%04X", w & 0xFFFF) +
        LiteralModel(runs[2]) + Printf("%08X", d) + LiteralModel(runs[3]) +
        Printf("%016llX", static_cast<unsigned long long>(p)) + LiteralModel(runs[4]) + (null ? "(null)" : str) +
        LiteralModel(runs[5]) + Printf("%u", decimal) + LiteralModel(runs[6]) + Printf("%02u", two % 100) +
        LiteralModel(runs[7]) + std::string(1, char(c)) + LiteralModel(runs[8]);
    const char* f = formatPage.Place(format, rng() % 18);
    auto run = [&](size_t size) {
      return Bounded(buffer.data(), size, f, b, w, d, reinterpret_cast<void*>(uintptr_t(p)), s, decimal, two, c);
    };
    ASSERT_LT(expected.size() + 2, buffer.size());
    for (size_t size = 1; size <= expected.size() + 2; ++size) {
      std::fill(buffer.begin(), buffer.end(), '#');
      ASSERT_EQ(run(size), expected.substr(0, size - 1)) << format << " in " << size;
      for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << format << " wrote byte " << i;
    }
    // A trace text is cut where the text buffer ends.
    char text[kTraceTextSize];
    EXPECT_EQ(FormatString(text, f, b, w, d, reinterpret_cast<void*>(uintptr_t(p)), s, decimal, two, c),
              int(std::min(expected.size(), kTraceTextSize - 1) + 1));
    EXPECT_EQ(std::string(text), expected.substr(0, kTraceTextSize - 1)) << format;
  }
}

// A literal format is planned on its first use and formatted from the plan
// after that; the same text in heap memory is always scanned. Each format
// below is run with one set of arguments and then with another (the second
// run uses the plan the first one built), and must give the scanned text at
// every bound, with no byte written beyond it. The hostile ones: codes of
// other printf dialects, a lone '%', '%' pairs, runs around the copy blocks,
// and formats with more text or more codes than a plan holds.
TEST(FormatText, PlannedFormatsMatchTheScannedTextAtEveryBound) {
  const uint8_t capiStruct[] = {3, 'c', 'd', 'e'};
  const uint8_t bytes[] = {0x01, 0xAB, 0x7F};
  char16_t wide[] = {u'W', u'i', 0};
  UNICODE_STRING unicode{4, 4, wide};
  void* const high = reinterpret_cast<void*>(uintptr_t(0xFEDCBA9876543210ull));
  void* const low = reinterpret_cast<void*>(uintptr_t(0x10));
  const std::string longText(100, 'L');
  struct Case {
    const char* format;
    std::function<std::string(const char*, char*, size_t, int)> run;
  };
  auto with = [](const char* format, auto first, auto second) {
    return Case{format, [=](const char* f, char* buffer, size_t size, int set) {
                  auto call = [&](auto... args) { return Bounded(buffer, size, f, args...); };
                  return set == 0 ? std::apply(call, first) : std::apply(call, second);
                }};
  };
  const Case cases[] = {
      with("", std::tuple(), std::tuple()),
      with("%", std::tuple(), std::tuple()),
      with("%%", std::tuple(), std::tuple()),
      with("ab%", std::tuple(), std::tuple()),
      with("100%% %d%%", std::tuple(5u), std::tuple(4294967295u)),
      with("%%%d%z%%%B", std::tuple(0u, 0x1A2u), std::tuple(99u, 0xFFu)),
      with("%08d|%-5W|%lld|%x%", std::tuple(7u, 0xBEEFu), std::tuple(0u, 1u)),
      with("Constructing PLCI20 %p", std::tuple(high), std::tuple(low)),
      with("%p: Constructing %s", std::tuple(low, "BDispatchBase"), std::tuple(high, static_cast<const char*>(nullptr))),
      with("LoopbackAdapter::ClearChannel, slot=%d, new=%p, old=%p", std::tuple(2u, high, low),
           std::tuple(4000000000u, low, static_cast<void*>(nullptr))),
      with("            num=%S, low=%S, high=%S", std::tuple(capiStruct, capiStruct, capiStruct),
           std::tuple(static_cast<const uint8_t*>(nullptr), capiStruct, capiStruct)),
      with("<%P> <%U> <%u> <%b> <%c>", std::tuple(bytes, 3, &unicode, u"wide", 1234u, 'k'),
           std::tuple(bytes, 0, static_cast<UNICODE_STRING*>(nullptr), static_cast<const char16_t*>(nullptr), 7u, '%')),
      with("%s|%d|%s", std::tuple(longText.c_str(), 5u, "tail"), std::tuple("", 6u, longText.c_str())),
      with("sixteen bytes!!!%dseventeen bytes!!%d", std::tuple(1u, 2u), std::tuple(333u, 4444u)),
      with("%dthirty-one bytes of literal tex%dthirty-two bytes of literal text%d", std::tuple(1u, 2u, 3u),
           std::tuple(0u, 0u, 0u)),
      with("exactly eighty bytes of literal text, which is what the plan's text can hold.%d",
           std::tuple(1u), std::tuple(22u)),
      with("eighty-one bytes of literal text, one more than the plan's text can hold: %d!!!!!",
           std::tuple(1u), std::tuple(22u)),
      with("%d%d%d%d%d%d%d%d", std::tuple(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u), std::tuple(9u, 8u, 7u, 6u, 5u, 4u, 3u, 2u)),
      with("%d%d%d%d%d%d%d%d%d nine codes", std::tuple(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u),
           std::tuple(0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u)),
  };
  char planned[160];
  char scanned[160];
  for (const Case& c : cases) {
    const std::string heapCopy = c.format;  // same text, writable memory
    for (int set = 0; set < 2; ++set) {
      const std::string whole = c.run(heapCopy.c_str(), scanned, sizeof scanned, set);
      ASSERT_LT(whole.size() + 2, sizeof planned) << c.format;
      for (size_t size = 1; size <= whole.size() + 2; ++size) {
        std::memset(planned, '#', sizeof planned);
        ASSERT_EQ(c.run(c.format, planned, size, set), whole.substr(0, size - 1))
            << c.format << " set " << set << " in " << size;
        for (size_t i = size; i < sizeof planned; ++i) ASSERT_EQ(planned[i], '#') << c.format << " wrote byte " << i;
      }
    }
  }
  char text[kTraceTextSize];
  EXPECT_EQ(cases[9].run(cases[9].format, text, sizeof text, 0),
            "LoopbackAdapter::ClearChannel, slot=2, new=FEDCBA9876543210, old=0000000000000010");
  EXPECT_EQ(cases[5].run(cases[5].format, text, sizeof text, 1), "%99z%FF");
  EXPECT_EQ(Bounded(text, sizeof text, nullptr), "");  // no format, an empty text
}

// A format whose every code has a widest text is written with no check per
// piece once the room holds its runs, those widest texts and the blocks
// written behind a run. At every size, across that point too, the text is
// the scanner's cut where the room ends, and nothing lands past the room;
// the widest arguments fill each code to its bound.
TEST(FormatText, BoundedPlansStayInsideTheRoomAtEverySize) {
  void* const widest = reinterpret_cast<void*>(~uintptr_t(0));
  struct Case {
    const char* format;
    std::function<std::string(const char*, char*, size_t, bool)> run;
    const char* widestText;
  };
  auto with = [](const char* format, auto wide, auto narrow, const char* widestText) {
    return Case{format,
                [=](const char* f, char* buffer, size_t size, bool useWide) {
                  auto call = [&](auto... args) { return Bounded(buffer, size, f, args...); };
                  return useWide ? std::apply(call, wide) : std::apply(call, narrow);
                },
                widestText};
  };
  const Case cases[] = {
      with("Constructing B2Trans %p", std::tuple(widest), std::tuple(static_cast<void*>(nullptr)),
           "Constructing B2Trans FFFFFFFFFFFFFFFF"),
      with("slot=%d, new=%p, old=%p", std::tuple(4294967295u, widest, widest), std::tuple(0u, widest, widest),
           "slot=4294967295, new=FFFFFFFFFFFFFFFF, old=FFFFFFFFFFFFFFFF"),
      with("%D%W%B%b%c%d", std::tuple(0xFFFFFFFFu, 0xFFFFu, 0xFFu, 99u, 'c', 4294967295u),
           std::tuple(1u, 2u, 3u, 4u, 'c', 9u), "FFFFFFFFFFFFFF99c4294967295"),
      with("%d%d%d%d%d%d%d%d", std::tuple(4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u,
                                          4294967295u, 4294967295u, 4294967295u),
           std::tuple(1u, 10u, 9u, 100u, 0u, 99u, 5u, 1000u),
           "42949672954294967295429496729542949672954294967295429496729542949672954294967295"),
      with("exactly eighty bytes of literal text, which is what the plan's text can hold.%p", std::tuple(widest),
           std::tuple(static_cast<void*>(nullptr)),
           "exactly eighty bytes of literal text, which is what the plan's text can hold.FFFFFFFFFFFFFFFF"),
  };
  char planned[300];
  char scanned[300];
  for (const Case& c : cases) {
    const std::string heapCopy = c.format;  // same text, writable memory: never planned
    for (const bool useWide : {true, false}) {
      const std::string whole = c.run(heapCopy.c_str(), scanned, sizeof scanned, useWide);
      if (useWide) {
        EXPECT_EQ(whole, c.widestText);
      }
      for (size_t size = 1; size <= sizeof planned; ++size) {
        std::memset(planned, '#', sizeof planned);
        ASSERT_EQ(c.run(c.format, planned, size, useWide), whole.substr(0, size - 1))
            << c.format << (useWide ? " widest" : " narrow") << " in " << size;
        for (size_t i = size; i < sizeof planned; ++i) ASSERT_EQ(planned[i], '#') << c.format << " wrote byte " << i;
      }
    }
  }
}

// Formats in read-only data, each with its number in its text.
template <size_t kCount>
struct NumberedFormats {
  char text[kCount][24];
  constexpr explicit NumberedFormats(const char* tail) : text() {
    for (size_t i = 0; i < kCount; ++i) {
      char* t = text[i];
      *t++ = '#';
      for (size_t scale = 1000; scale; scale /= 10) *t++ = char('0' + i / scale % 10);
      for (const char* c = tail; *c; ++c) *t++ = *c;
    }
  }
};

std::string NumberedText(size_t i, unsigned d, const void* p) {
  char text[64];
  std::snprintf(text, sizeof text, "#%04zu %u%%%016llX", i, d,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

constexpr NumberedFormats<64> kRacedFormats(" %d%%%p");

// Threads meeting formats no one has used yet: whoever builds a plan, and
// whoever formats while another builds it, every text comes out whole.
TEST(FormatText, ThreadsFormattingTheSameNewFormatsAgree) {
  constexpr int kThreads = 4;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      char text[kTraceTextSize];
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(kRacedFormats.text); ++i) {
          const unsigned d = unsigned(t * 1000 + round);
          const void* p = &text[i % 8];
          FormatString(text, kRacedFormats.text[i], d, p);
          if (text != NumberedText(i, d, p)) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

constexpr NumberedFormats<1500> kManyFormats(" %d%%%p");

// More formats than the plan table holds: those that find no slot are
// scanned every time, and every text stays exact on every pass.
TEST(FormatText, FormatsBeyondThePlanTableStayExact) {
  char text[kTraceTextSize];
  for (unsigned pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < std::size(kManyFormats.text); ++i) {
      const void* p = &kManyFormats.text[i];
      FormatString(text, kManyFormats.text[i], pass * 7919u + unsigned(i), p);
      ASSERT_EQ(std::string(text), NumberedText(i, pass * 7919u + unsigned(i), p)) << "pass " << pass;
    }
  }
}

// ---------------------------------------------------------------------------
// Text and binary records.

TEST_F(TraceTest, WithFlagsZeroOnlyGeneralTextIsKept) {
  const uint8_t message[] = {12, 0, 1, 0, 0x82, 0x80, 7, 0, 0, 0, 0, 0};
  Trace(TRACE_TEXT_API, "register %d", 1u);
  Trace(TRACE_TEXT_MSG, "message %d", 2u);
  TraceData(TRACE_D_TX, message, sizeof message, 0x1234);
  TraceCapiMessage(TRACE_CAPI, message);
  Trace(TRACE_TEXT, "hello %d", 5u);

  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, TRACE_TEXT);
  EXPECT_EQ(records[0].time, uint32_t(kStartMs));
  EXPECT_EQ(records[0].payload, std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o', ' ', '5', 0}));
  EXPECT_EQ(debugLines_, std::vector<std::string>({"MORVANE hello 5\n"}));
}

// Writes a text through TraceV, then formats the same argument list again:
// TraceV reads a copy of the list and leaves the caller's own untouched.
std::string TraceVThenFormat(uint16_t type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceV(type, format, args);
  char text[kTraceTextSize];
  FormatText(text, format, args);
  va_end(args);
  return text;
}

// TraceV keeps and drops texts as Trace does and writes the same records.
TEST_F(TraceTest, TraceVKeepsAndWritesLikeTrace) {
  SetDebugPrint(false);
  const struct {
    uint32_t flags;
    uint16_t type;
    bool kept;
  } cases[] = {
      {0, TRACE_TEXT, true},     {0, TRACE_TEXT_MSG, false}, {0, TRACE_TEXT_API, false},
      {1, TRACE_TEXT, true},     {1, TRACE_TEXT_MSG, true},  {1, TRACE_TEXT_API, true},
  };
  for (const auto& c : cases) {
    SetTraceFlags(c.flags);
    EXPECT_EQ(TraceVThenFormat(c.type, "slot=%d, new=%p, %s", 3u, reinterpret_cast<void*>(0xABCDu), "name"),
              "slot=3, new=000000000000ABCD, name");
    Trace(c.type, "slot=%d, new=%p, %s", 3u, reinterpret_cast<void*>(0xABCDu), "name");
    const std::vector<Record> records = Records();
    ASSERT_EQ(records.size(), c.kept ? 2u : 0u) << c.flags << " " << c.type;
    if (!c.kept) continue;
    EXPECT_EQ(records[0].type, c.type);
    EXPECT_EQ(records[0].Text(), std::string("slot=3, new=000000000000ABCD, name", 35));
    EXPECT_EQ(records[1].payload, records[0].payload);
  }
}

enum Narrow : uint8_t { kNarrowHigh = 0xF1 };
enum Negative { kMinusTwo = -2 };
enum class Scoped : int16_t { kNegative = -2 };

// The texts Trace writes for `format`, planned and (from a copy in writable
// memory) scanned.
template <typename... Args>
std::vector<std::string> TracedTexts(const char* format, Args... args) {
  const std::string heapCopy = format;
  Trace(TRACE_TEXT, format, args...);
  Trace(TRACE_TEXT, heapCopy.c_str(), args...);
  std::vector<std::string> texts;
  uint8_t block[4096];
  const size_t n = TraceRing::Read(block, sizeof block);
  TraceRecordReader reader(block, n);
  TraceRecordView view;
  while (reader.Next(&view)) texts.emplace_back(reinterpret_cast<const char*>(view.payload));
  return texts;
}

// Trace hands its arguments over as slots, not as a va_list: every kind of
// argument, the conversions of the usual promotions (negative and narrow
// integers, bool, enumerations, 64-bit integers cut or whole, null
// pointers) and texts of more arguments than go in registers must print
// what the va_list formatter prints.
TEST_F(TraceTest, TraceArgumentsPrintAsTheirVariadicCallWould) {
  SetDebugPrint(false);
  const uint8_t bytes[] = {0x12, 0xAB, 0x00};
  const uint8_t capiStruct[] = {2, 'o', 'k'};
  char16_t wide[] = {u'W', u'i', 0};
  UNICODE_STRING unicode{4, 4, wide};
  const void* pointer = reinterpret_cast<const void*>(uintptr_t(0x0123456789ABCDEFull));
  struct Case {
    const char* expected;
    std::string variadic;
    std::vector<std::string> traced;
  };
  auto with = [](const char* expected, const char* format, auto... args) {
    return Case{expected, Fmt(format, args...), TracedTexts(format, args...)};
  };
  const Case cases[] = {
      with("int 4294967295 FFFFFFFE \xFD", "int %d %D %c", -1, -2, -3),
      with("narrow FF 254 x FFFF", "narrow %B %d %c %W", int8_t(-1), uint8_t(0xFE), 'x', uint16_t(0xFFFF)),
      with("short FFFFFFFB 65535", "short %D %d", int16_t(-5), char16_t(0xFFFF)),
      with("bool 1 0", "bool %d %d", true, false),
      with("enum F1 FFFFFFFE", "enum %B %D", kNarrowHigh, kMinusTwo),
      with("wide 5 FFFFFFFF FFFFFFFFFFFFFFFF FEDCBA9876543210", "wide %d %D %p %p", uint64_t(0x100000005ull),
           int64_t(-1), int64_t(-1), 0xFEDCBA9876543210ull),
      with("pointer 0123456789ABCDEF text ok|Wi|Hi", "pointer %p %s %S|%U|%u", pointer, "text", capiStruct, &unicode,
           u"Hi"),
      with("null (null) 0000000000000000 (null) (null)", "null %s %p %u %U", static_cast<const char*>(nullptr),
           nullptr, static_cast<const char16_t*>(nullptr), static_cast<UNICODE_STRING*>(nullptr)),
      with("bytes 12 AB 00|7", "bytes %P|%d", bytes, 3, 7u),
      with("in memory 1 4294967294 3 4 5 4294967295", "in memory %d %d %d %d %d %d", 1u, -2, 3u, 4u, 5u,
           0xFFFFFFFFu),
      with("in memory 12 AB five 6 07 FF", "in memory %P %s %d %b %B", bytes, 2, "five", 6u, 107u, 0x1FFu),
      with("%1z2", "%%%d%z%d%", 1u, 2u),
      with("more codes than a plan holds 1 2 3 4 5 6 7 8 9", "more codes than a plan holds %d %d %d %d %d %d %d %d %d",
           1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u),
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.variadic, c.expected);
    EXPECT_EQ(c.traced, std::vector<std::string>(2, c.expected));
  }
  // A scoped enumeration has no promotion of its own: it prints as its
  // underlying integer would.
  EXPECT_EQ(TracedTexts("scoped %D", Scoped::kNegative), std::vector<std::string>(2, "scoped FFFFFFFE"));
}

// A format that asks for more arguments than its caller passed reads zero
// for each missing one, in registers and in memory alike.
TEST_F(TraceTest, CodesBeyondTheArgumentsReadZero) {
  SetDebugPrint(false);
  const struct {
    std::vector<std::string> traced;
    const char* expected;
  } cases[] = {
      {TracedTexts("none %d"), "none 0"},
      {TracedTexts("%d|%s|%p|%P|%U.", 7u), "7|(null)|0000000000000000||(null)."},
      {TracedTexts("%d %d %d %d %d|%d|%s", 1u, 2u, 3u, 4u, 5u), "1 2 3 4 5|0|(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.traced, std::vector<std::string>(2, c.expected));
}

TEST_F(TraceTest, WithFlagsSetEveryRecordIsWritten) {
  SetTraceFlags(1);
  EXPECT_EQ(GetTraceFlags(), 1u);
  // The length word says 12; the bytes behind it are not part of the message.
  const uint8_t message[] = {12, 0, 1, 0, 0x82, 0x80, 7, 0, 0xA, 0xB, 0xC, 0xD, 0xEE, 0xEE};
  const uint8_t frame[] = {0x02, 0xFF, 0x03};
  Trace(TRACE_TEXT_API, "register");
  Trace(TRACE_TEXT_MSG, "message");
  TraceData(TRACE_D_RX, frame, sizeof frame, 0x11223344);
  platform::TestClock::AdvanceMs(5);
  TraceCapiMessage(TRACE_CAPI, message);

  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].type, TRACE_TEXT_API);
  EXPECT_EQ(records[0].Text(), std::string("register", 9));
  EXPECT_EQ(records[1].type, TRACE_TEXT_MSG);
  EXPECT_EQ(records[2].type, TRACE_D_RX);
  EXPECT_EQ(records[2].payload, std::vector<uint8_t>({0x44, 0x33, 0x22, 0x11, 0x02, 0xFF, 0x03}));
  EXPECT_EQ(records[3].type, TRACE_CAPI);
  EXPECT_EQ(records[3].payload, std::vector<uint8_t>(message, message + 12));
  EXPECT_EQ(records[3].time, uint32_t(kStartMs + 5));
  EXPECT_TRUE(debugLines_.empty()) << "only general text goes to the debugger";
}

TEST_F(TraceTest, DebugCopyFollowsTheFlag) {
  SetDebugPrint(false);
  Trace(TRACE_TEXT, "kept");
  DebugPrint("not shown");
  EXPECT_TRUE(debugLines_.empty());
  EXPECT_EQ(Records().size(), 1u);

  SetDebugPrint(true);
  DebugPrint("Assertion failed in file %s, line %d", "x.cpp", 17u);
  EXPECT_EQ(debugLines_, std::vector<std::string>({"MORVANE Assertion failed in file x.cpp, line 17\n"}));
  EXPECT_TRUE(Records().empty()) << "DebugPrint writes no record";
}

TEST_F(TraceTest, LongTextIsCutInRecordAndDebugCopy) {
  const std::string longText(400, 'L');
  Trace(TRACE_TEXT, "%s", longText.c_str());
  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].payload.size(), kTraceTextSize);
  EXPECT_EQ(records[0].payload.back(), 0);
  EXPECT_EQ(records[0].Text().substr(0, kTraceTextSize - 1), std::string(kTraceTextSize - 1, 'L'));
  ASSERT_EQ(debugLines_.size(), 1u);
  EXPECT_EQ(debugLines_[0], "MORVANE " + std::string(kTraceTextSize - 1, 'L') + "\n");
}

TEST_F(TraceTest, DataTooLongForTheLengthFieldIsDropped) {
  SetTraceFlags(1);
  std::vector<uint8_t> big(0xFFFF, 1);
  TraceData(TRACE_B_TX, big.data(), 0xFFFF, 1);
  TraceData(TRACE_B_TX, big.data(), 0xFFFC, 1);  // fits the field, not the ring
  EXPECT_TRUE(Records().empty());
}

// ---------------------------------------------------------------------------
// The ring.

TEST_F(TraceTest, DropsARecordThatWouldReachTheReader) {
  const std::vector<uint8_t> payload = Payload(1000, 1);
  int accepted = 0;
  while (accepted < 100) {
    if (!TraceRing::BeginRecord(TRACE_TEXT, uint16_t(payload.size()))) break;
    TraceRing::AppendBytes(payload.data(), payload.size());
    ++accepted;
  }
  EXPECT_EQ(accepted, int(kCapacity / 1008));  // 32 records, 488 bytes left
  EXPECT_FALSE(TraceRing::BeginRecord(TRACE_TEXT, uint16_t(488 - 8))) << "would make write reach read";
  TraceRing::AppendBytes(payload.data(), 480);  // ignored: nothing reserved
  EXPECT_TRUE(TraceRing::BeginRecord(TRACE_TEXT, uint16_t(487 - 8))) << "a shorter record still fits";
  TraceRing::AppendBytes(payload.data(), 479);

  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), size_t(accepted + 1));
  EXPECT_EQ(records[0].payload, payload);
  EXPECT_EQ(records.back().payload, std::vector<uint8_t>(payload.begin(), payload.begin() + 479));
}

TEST_F(TraceTest, WriterBehindTheReaderStopsShortOfIt) {
  // Fill most of the chunk, read part of it, then wrap the writer around
  // behind the reader.
  const std::vector<uint8_t> payload = Payload(992, 9);  // 1000-byte records
  for (int i = 0; i < 30; ++i) TraceRing::WriteRecord(TRACE_TEXT, payload.data(), 992);
  std::vector<uint8_t> sink(10000);
  ASSERT_EQ(TraceRing::Read(sink.data(), 10000), 10000u);  // reader at 10000
  // Writer at 30000: room to the end 2744, then 10000 before the reader.
  int more = 0;
  while (TraceRing::BeginRecord(TRACE_TEXT, 992)) {
    TraceRing::AppendBytes(payload.data(), 992);
    ++more;
  }
  EXPECT_EQ(more, 12);  // 12744 free bytes minus one that must stay free
  EXPECT_EQ(TraceRing::Stats().unread, uint64_t(20000 + 12000));
  EXPECT_TRUE(TraceRing::BeginRecord(TRACE_TEXT, 743 - 8));
  TraceRing::AppendBytes(payload.data(), 743 - 8);
  EXPECT_FALSE(TraceRing::BeginRecord(TRACE_TEXT, 0)) << "the last free byte never fills";
}

TEST_F(TraceTest, ReadInTheMiddleOfARecordGivesTheNextBytes) {
  const std::vector<uint8_t> payload = Payload(100, 3);
  TraceRing::WriteRecord(TRACE_TEXT_MSG, payload.data(), 100);
  const std::vector<uint8_t> expected = RecordBytes(TRACE_TEXT_MSG, uint32_t(kStartMs), payload);
  uint8_t part[10];
  ASSERT_EQ(TraceRing::Read(part, 3), 3u);
  EXPECT_TRUE(std::equal(part, part + 3, expected.begin()));
  ASSERT_EQ(TraceRing::Read(part, 10), 10u);
  EXPECT_TRUE(std::equal(part, part + 10, expected.begin() + 3));
  std::vector<uint8_t> rest(200);
  ASSERT_EQ(TraceRing::Read(rest.data(), rest.size()), expected.size() - 13);
  EXPECT_EQ(TraceRing::Read(rest.data(), rest.size()), 0u);
}

TEST_F(TraceTest, ShortAppendIsPaddedAndLongAppendIsCut) {
  TraceRing::BeginRecord(TRACE_TEXT, 6);
  TraceRing::AppendBytes("ab", 2);  // 4 bytes short
  TraceRing::WriteRecord(TRACE_TEXT, "next", 4);
  TraceRing::BeginRecord(TRACE_TEXT, 2);
  TraceRing::AppendBytes("xyz", 3);  // 1 byte too many
  TraceRing::WriteRecord(TRACE_TEXT, "last", 4);

  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].payload, std::vector<uint8_t>({'a', 'b', 0, 0, 0, 0}));
  EXPECT_EQ(records[1].Text(), "next");
  EXPECT_EQ(records[2].Text(), "xy");
  EXPECT_EQ(records[3].Text(), "last");
}

// The zeros a short record owes are paid once, by the next Begin, even
// when that record is refused; bytes appended after a refusal go nowhere.
TEST_F(TraceTest, ARefusedRecordAfterAShortOneKeepsTheStreamWhole) {
  TraceRing::BeginRecord(TRACE_TEXT, 6);
  TraceRing::AppendBytes("ab", 2);  // 4 bytes short
  EXPECT_FALSE(TraceRing::BeginRecord(TRACE_B_TX, uint16_t(kTraceMaxRecordSize - 8 + 1)));
  TraceRing::AppendBytes("zz", 2);  // nothing reserved
  TraceRing::WriteRecord(TRACE_TEXT, "next", 4);

  const std::vector<Record> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload, std::vector<uint8_t>({'a', 'b', 0, 0, 0, 0}));
  EXPECT_EQ(records[1].Text(), "next");
}

TEST_F(TraceTest, RecordsLongerThanAChunkAreRefused) {
  TraceRing::AddChunk(131072, this);
  Drain();
  EXPECT_FALSE(TraceRing::BeginRecord(TRACE_B_TX, uint16_t(kTraceMaxRecordSize - 8 + 1)));
  EXPECT_TRUE(TraceRing::BeginRecord(TRACE_B_TX, uint16_t(kTraceMaxRecordSize - 8)));
}

// Writes and reads in odd sizes across chunks of several sizes, against a
// model: the stream read must be exactly the accepted records, and a record
// must be accepted exactly when it leaves at least one byte free.
TEST_F(TraceTest, DrainsInOrderAcrossChunksAgainstAModel) {
  const int owner = 0;
  TraceRing::AddChunk(8192, &owner);
  TraceRing::AddChunk(4096, &owner);
  TraceRing::AddChunk(16384, &owner);
  Drain();  // the "appending" texts
  TraceRingStats stats = TraceRing::Stats();
  ASSERT_EQ(stats.ringChunks + stats.spareChunks, 4u);
  const uint64_t capacity = stats.capacity;
  ASSERT_EQ(capacity, uint64_t(kCapacity + 8168 + 4072 + 16360));

  std::mt19937 rng(20240607);
  std::vector<uint8_t> expected, actual;
  uint64_t unread = 0;
  int refused = 0, spanning = 0;
  for (int step = 0; step < 20000; ++step) {
    platform::TestClock::AdvanceMs(1);
    if (rng() % 3) {
      // Mostly short records, sometimes one longer than the small chunks.
      const size_t length = rng() % 8 == 0 ? rng() % 20000 : rng() % 600;
      const uint32_t n = uint32_t(length + kTraceHeaderSize);
      const std::vector<uint8_t> payload = Payload(length, uint8_t(step));
      const bool fits = n < capacity - unread;
      const bool accepted = TraceRing::BeginRecord(uint16_t(step % 25), uint16_t(length));
      ASSERT_EQ(accepted, fits) << "step " << step << " n " << n << " unread " << unread;
      if (!accepted) {
        ++refused;
        continue;
      }
      spanning += n > 8168;
      // Append in pieces, as the packet writers do.
      size_t done = 0;
      while (done < length) {
        const size_t piece = std::min<size_t>(length - done, 1 + rng() % 700);
        TraceRing::AppendBytes(payload.data() + done, piece);
        done += piece;
      }
      const std::vector<uint8_t> bytes = RecordBytes(uint16_t(step % 25), uint32_t(kStartMs + step + 1), payload);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      unread += n;
    } else {
      std::vector<uint8_t> block(1 + rng() % 9000);
      const size_t got = TraceRing::Read(block.data(), block.size());
      ASSERT_EQ(got, std::min<uint64_t>(block.size(), unread));
      actual.insert(actual.end(), block.begin(), block.begin() + got);
      unread -= got;
    }
    ASSERT_EQ(TraceRing::Stats().unread, unread);
  }
  ExpectStreamAfterDrain(actual, expected);
  EXPECT_GT(refused, 0);
  EXPECT_GT(spanning, 0);
  EXPECT_EQ(TraceRing::Stats().ringChunks, 4u);
}

// Texts without the debugger copy are formatted straight into the ring
// where a whole text fits before the chunk ends, and the long way where it
// does not (near a chunk's end, behind a short record, near the reader).
// Both ways must give the same stream: texts of every length between binary
// records, a record left short, and reads, against a model.
TEST_F(TraceTest, TextsMatchTheModelWhereverTheWriterStands) {
  SetDebugPrint(false);
  SetTraceFlags(1);
  const int owner = 0;
  TraceRing::AddChunk(4096, &owner);
  TraceRing::AddChunk(8192, &owner);
  Drain();  // the "appending" texts
  const uint64_t capacity = TraceRing::Stats().capacity;
  ASSERT_EQ(capacity, uint64_t(kCapacity + 4072 + 8168));

  std::mt19937 rng(20261215);
  std::vector<uint8_t> expected, actual;
  uint64_t unread = 0;
  int texts = 0, dropped = 0;
  const std::string filler(400, 'x');
  for (int step = 0; step < 30000; ++step) {
    platform::TestClock::AdvanceMs(1);
    const uint32_t now = uint32_t(kStartMs + step + 1);
    const unsigned kind = rng() % 8;
    if (kind < 4) {
      // A text of 0 to 300 characters (cut at 255) with codes in it.
      const size_t fill = rng() % 301;
      const uint16_t type = kind == 0 ? TRACE_TEXT : TRACE_TEXT_MSG;
      Trace(type, "%D/%s|%d", unsigned(step), filler.substr(0, fill).c_str(), unsigned(fill));
      std::string text = Fmt("%D/%s|%d", unsigned(step), filler.substr(0, fill).c_str(), unsigned(fill));
      std::vector<uint8_t> payload(text.begin(), text.end());
      payload.push_back(0);
      const bool fits = payload.size() + kTraceHeaderSize < capacity - unread;
      if (!fits) {
        ++dropped;
        continue;
      }
      const std::vector<uint8_t> bytes = RecordBytes(type, now, payload);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      unread += bytes.size();
      ++texts;
    } else if (kind < 7) {
      // A binary record, sometimes left short (the rest becomes zeros).
      const size_t length = rng() % 700;
      std::vector<uint8_t> payload = Payload(length, uint8_t(step));
      if (!TraceRing::BeginRecord(TRACE_B_RX, uint16_t(length))) continue;
      const size_t given = rng() % 4 == 0 ? length / 2 : length;
      TraceRing::AppendBytes(payload.data(), given);
      std::fill(payload.begin() + ptrdiff_t(given), payload.end(), 0);
      const std::vector<uint8_t> bytes = RecordBytes(TRACE_B_RX, now, payload);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      unread += bytes.size();
    } else {
      std::vector<uint8_t> block(1 + rng() % 2000);
      const size_t got = TraceRing::Read(block.data(), block.size());
      // Bytes a short record still owes arrive with the next record only.
      ASSERT_LE(got, unread);
      actual.insert(actual.end(), block.begin(), block.begin() + got);
      unread -= got;
    }
  }
  TraceRing::WriteRecord(TRACE_TEXT, "end", 4);  // pays what a short record owes
  const std::vector<uint8_t> tail = RecordBytes(TRACE_TEXT, uint32_t(kStartMs + 30000), {'e', 'n', 'd', 0});
  expected.insert(expected.end(), tail.begin(), tail.end());
  ExpectStreamAfterDrain(actual, expected);
  EXPECT_GT(texts, 1000);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(TraceTextsInFlight(), 0);
  EXPECT_TRUE(debugLines_.empty());
}

TEST_F(TraceTest, NewChunkJoinsWhenTheWriterLeavesAChunk) {
  int owner = 0;
  TraceRing::AddChunk(8192, &owner);
  TraceRingStats stats = TraceRing::Stats();
  EXPECT_EQ(stats.ringChunks, 1u);
  EXPECT_EQ(stats.spareChunks, 1u);

  const std::vector<uint8_t> payload = Payload(992, 0);
  int written = 0;
  while (TraceRing::Stats().spareChunks == 1) {
    // Keep the ring drained so that the writer only moves forward.
    TraceRing::WriteRecord(TRACE_TEXT, payload.data(), 992);
    Drain();
    ASSERT_LT(++written, 100);
  }
  stats = TraceRing::Stats();
  EXPECT_EQ(stats.ringChunks, 2u);
  EXPECT_EQ(written, int(kCapacity / 1000) + 1);  // the record that crossed the end
}

std::vector<std::string> TextsIn(const std::vector<Record>& records) {
  std::vector<std::string> texts;
  for (const Record& r : records) {
    if (r.type == TRACE_TEXT) texts.push_back(r.Text());
  }
  return texts;
}

TEST_F(TraceTest, DroppedOwnersChunksAreReused) {
  int a = 0, b = 0, c = 0, d = 0;
  const std::string appending8k("  appending 8kB to tracer memory", 33);

  TraceRing::AddChunk(8192, &a);
  TraceRing::AddChunk(8192, &b);
  EXPECT_EQ(TextsIn(Records()), std::vector<std::string>({appending8k, appending8k}));
  const TraceRingStats before = TraceRing::Stats();
  EXPECT_EQ(before.spareChunks, 2u);

  // a's chunk is unclaimed now but still holds trace memory.
  TraceRing::DropOwner(&a);
  EXPECT_EQ(TraceRing::Stats().capacity, before.capacity);
  TraceRing::AddChunk(8192, &c);  // takes a's spare chunk
  EXPECT_TRUE(TextsIn(Records()).empty());
  EXPECT_EQ(TraceRing::Stats().capacity, before.capacity);
  TraceRing::AddChunk(8192, &d);  // b's and c's are owned: a new one
  EXPECT_EQ(TextsIn(Records()), std::vector<std::string>({appending8k}));

  // Move every spare into the ring, then reuse a chunk that lies in it.
  const std::vector<uint8_t> payload = Payload(4000, 0);
  while (TraceRing::Stats().spareChunks) {
    TraceRing::WriteRecord(TRACE_B_TX, payload.data(), 4000);
    Drain();
  }
  TraceRing::DropOwner(&b);
  TraceRing::DropOwner(&b);  // twice changes nothing
  TraceRing::AddChunk(4096, &b);  // another size: new memory
  TraceRing::AddChunk(8192, &a);  // b's old chunk in the ring
  EXPECT_EQ(TextsIn(Records()), std::vector<std::string>({"  appending 4kB to tracer memory" + std::string(1, '\0')}));
  const TraceRingStats after = TraceRing::Stats();
  EXPECT_EQ(after.ringChunks + after.spareChunks, 5u);
  EXPECT_EQ(after.capacity, uint64_t(kCapacity + 3 * 8168 + 4072));
}

TEST_F(TraceTest, NothingHappensWithoutARing) {
  TraceRing::Free();
  SetTraceFlags(1);
  EXPECT_FALSE(TraceRing::BeginRecord(TRACE_TEXT, 4));
  TraceRing::AppendBytes("abcd", 4);
  Trace(TRACE_TEXT, "no ring");
  TraceData(TRACE_D_TX, "ab", 2, 1);
  uint8_t block[16];
  EXPECT_EQ(TraceRing::Read(block, sizeof block), 0u);
  EXPECT_EQ(TraceRing::Stats().capacity, 0u);
  TraceRing::Free();  // twice is harmless
  TraceRing::Init();
  TraceRing::Init();  // once is enough
  EXPECT_EQ(TraceRing::Stats().ringChunks, 1u);
}

// ---------------------------------------------------------------------------
// Concurrency.

// Twelve texts in flight at once, more than eight: while this test holds
// DriverLock every tracing thread formats its text and then waits to write
// it, keeping its buffer.
TEST_F(TraceTest, TextsInFlightBeyondTheEightBuffersStayIntact) {
  constexpr int kThreads = 12;
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) expected.push_back("thread " + std::to_string(i) + " " + std::string(200, char('a' + i)));
  std::vector<std::thread> threads;
  {
    DriverLockGuard lock;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&expected, i] {
        const std::string tail = expected[i].substr(expected[i].find(' ', 7) + 1);
        Trace(TRACE_TEXT, "thread %d %s", unsigned(i), tail.c_str());
      });
    }
    while (TraceTextsInFlight() < kThreads) std::this_thread::yield();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(TraceTextsInFlight(), 0);

  std::multiset<std::string> texts, lines;
  for (const std::string& t : TextsIn(Records())) texts.insert(t);
  for (const std::string& l : debugLines_) lines.insert(l);
  std::multiset<std::string> expectedTexts, expectedLines;
  for (const std::string& e : expected) {
    expectedTexts.insert(e + std::string(1, '\0'));
    expectedLines.insert("MORVANE " + e + "\n");
  }
  EXPECT_EQ(texts, expectedTexts);
  EXPECT_EQ(lines, expectedLines);
}

// Writers on several threads against a reader draining at the same time:
// the stream stays whole records, and each writer's records arrive in order.
TEST_F(TraceTest, ConcurrentWritersAndReaderKeepTheStreamWhole) {
  SetTraceFlags(1);
  constexpr int kWriters = 4;
  constexpr uint32_t kEach = 4000;
  std::atomic<int> running{kWriters};
  std::vector<uint8_t> stream;
  std::thread reader([&] {
    uint8_t block[3001];
    for (;;) {
      const bool last = running.load() == 0;
      while (size_t n = TraceRing::Read(block, sizeof block)) stream.insert(stream.end(), block, block + n);
      if (last) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&running, w] {
      for (uint32_t seq = 0; seq < kEach; ++seq) {
        uint8_t body[40];
        std::memset(body, w, sizeof body);
        std::memcpy(body, &seq, 4);
        TraceData(TRACE_D_TX, body, uint16_t(8 + seq % 32), uint32_t(w));
      }
      running.fetch_sub(1);
    });
  }
  for (std::thread& t : writers) t.join();
  reader.join();

  TraceRecordReader records(stream.data(), stream.size());
  TraceRecordView view;
  std::vector<int64_t> lastSeq(kWriters, -1);
  uint32_t count = 0;
  while (records.Next(&view)) {
    uint32_t id, seq;
    const uint8_t* body;
    size_t length;
    ASSERT_EQ(view.header.type, TRACE_D_TX);
    ASSERT_TRUE(SplitObjectId(view, &id, &body, &length));
    ASSERT_LT(id, uint32_t(kWriters));
    std::memcpy(&seq, body, 4);
    ASSERT_EQ(length, 8 + seq % 32);
    for (size_t i = 4; i < length; ++i) ASSERT_EQ(body[i], id);
    ASSERT_GT(int64_t(seq), lastSeq[id]);
    lastSeq[id] = seq;
    ++count;
  }
  EXPECT_EQ(records.Remaining(), 0u);
  EXPECT_GT(count, 0u);
}

}  // namespace
}  // namespace morvane
