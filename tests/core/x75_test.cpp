// ctest-labels: platform
#include "morvane/core/x75.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace morvane {
namespace {

// Bit at a time, straight from the definition, as an independent oracle for
// the table-driven fold.
uint16_t Crc16BitByBit(const uint8_t* bytes, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return crc;
}

static_assert(Crc16Text("123456789") == 0x6F91, "model codes can be written as constants");

TEST(Crc16, KnownValues) {
  struct Case {
    const char* text;
    uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", 0x6F91},
      {"", 0xFFFF},
      {nullptr, 0xFFFF},
      {"\x80", Crc16BitByBit(reinterpret_cast<const uint8_t*>("\x80"), 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc16Text(c.text), c.crc) << (c.text ? c.text : "(null)");
  EXPECT_EQ(kCrc16Table[0], 0x0000);
  EXPECT_EQ(kCrc16Table[1], 0x1189);
  EXPECT_EQ(kCrc16Table[128], 0x8408);
}

TEST(Crc16, TableFoldMatchesTheBitwiseDefinition) {
  std::mt19937 rng(7);
  for (int round = 0; round < 500; ++round) {
    std::vector<uint8_t> bytes(rng() % 300);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const uint16_t expected = Crc16BitByBit(bytes.data(), bytes.size());
    ASSERT_EQ(Crc16(bytes.data(), bytes.size()), expected);

    const size_t split = bytes.empty() ? 0 : rng() % bytes.size();
    const uint16_t head = Crc16Update(kCrc16Initial, bytes.data(), split);
    ASSERT_EQ(Crc16Update(head, bytes.data() + split, bytes.size() - split), expected);

    if (std::find(bytes.begin(), bytes.end(), 0) == bytes.end()) {
      const std::string text(bytes.begin(), bytes.end());
      ASSERT_EQ(Crc16Text(text.c_str()), expected);
    }
  }
}

TEST(ParseHex, FixedWidthFields) {
  struct Case {
    const char* text;
    uint32_t hex4;
    uint32_t hex8;
  };
  const Case cases[] = {
      {"10EE", 0x10EE, 0x10EE0000},
      {"10eE", 0x10EE, 0x10EE0000},
      {"1G2H", 0x1020, 0x10200000},
      {"ffffFFFF", 0xFFFF, 0xFFFFFFFF},
      {"DeadBeef", 0xDEAD, 0xDEADBEEF},
      {"123456789", 0x1234, 0x12345678},
      {"09af:@`g", 0x09AF, 0x09AF0000},
      // Shorter than the field: the places after the end count 0, and
      // nothing behind the terminating zero is read.
      {"1", 0x1000, 0x10000000},
      {"", 0, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(ParseHex4(c.text), c.hex4);
    EXPECT_EQ(ParseHex8(c.text), c.hex8);
  }
}

TEST(ParseHex, HardwareIdFields) {
  const char id[] = "PCI\\VEN_1397&DEV_2BD0&SUBSYS_2BD01397&REV_01";
  EXPECT_EQ(ParseHex4(id + 8), 0x1397u);
  EXPECT_EQ(ParseHex4(id + 17), 0x2BD0u);
  EXPECT_EQ(ParseHex8(id + 29), 0x2BD01397u);
  // A hardware id cut short must not be read past its end.
  const char shortId[] = "PCI\\VEN_13";
  EXPECT_EQ(ParseHex4(shortId + 8), 0x1300u);
}

// Pins the process's time zone for one test and puts everything back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class ScopedTestClock {
 public:
  explicit ScopedTestClock(uint64_t systemTime) { platform::TestClock::Install(0, systemTime); }
  ~ScopedTestClock() { platform::TestClock::Uninstall(); }
};

constexpr uint64_t kUnixEpochAsSystemTime = 116444736000000000ull;  // 100 ns units since 1601

TEST(LocalTime, FieldsMatchTheCLibrary) {
  struct Case {
    const char* tz;
    time_t unixTime;
  };
  const Case cases[] = {
      {"UTC0", 1719837296},                         // 2024-07-01 12:34:56
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1719837296},  // summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705363199},  // 2024-01-15 23:59:59 UTC: next day locally
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799},  // one second before the spring change
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800},  // the change itself
      {"EST5EDT,M3.2.0,M11.1.0", 1709265600},      // 2024-03-01 04:00 UTC: leap day locally
      {"EST5EDT,M3.2.0,M11.1.0", 1709226000},      // 2024-02-29 noon locally
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.unixTime);
    ScopedTimeZone zone(c.tz);
    // Whole seconds plus a fraction: the fraction must not round up.
    ScopedTestClock clock(kUnixEpochAsSystemTime + uint64_t(c.unixTime) * 10000000 + 9999999);

    LocalTimeFields fields{};
    GetLocalTimeFields(&fields);

    struct tm expected {};
    ASSERT_NE(localtime_r(&c.unixTime, &expected), nullptr);
    EXPECT_EQ(fields.year, expected.tm_year + 1900);
    EXPECT_EQ(fields.month, expected.tm_mon + 1);
    EXPECT_EQ(fields.day, expected.tm_mday);
    EXPECT_EQ(fields.hour, expected.tm_hour);
    EXPECT_EQ(fields.minute, expected.tm_min);
    EXPECT_EQ(fields.second, expected.tm_sec);
  }
}

}  // namespace
}  // namespace morvane
