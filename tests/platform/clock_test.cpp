// ctest-labels: platform
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"

namespace platform {
namespace {

// Checks the platform clock against the host's own clocks, then with a settable clock installed,
// and finally the conversion of system time to local calendar fields. Both clocks count units of
// 100 ns, and system time starts at the year 1601. The tests that time the real clock first assert
// that no test clock is installed, since one would stand still. The local time tests change TZ for
// the whole process, so their fixture puts it back after each test.
constexpr uint64_t kUnitsPerSecond = 10'000'000;
constexpr uint64_t kUnitsPerMs = 10'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

// The offset is added before the cast, so times between 1601 and 1970 also become positive. Unix
// second 0 gives 116,444,736,000,000,000 units.
uint64_t SystemTimeOf(time_t unixSeconds, uint64_t extraUnits = 0) {
  return uint64_t(unixSeconds + kSecondsFrom1601To1970) * kUnitsPerSecond + extraUnits;
}

// timegm reads the fields as UTC whatever TZ says, so a case's instant does not depend on the zone
// pinned at that moment.
time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The cast keeps the low 32 bits, so the tick returns to 0 after 2^32 ms, about 49.7 days.
uint32_t TickMs() { return uint32_t(KeQueryInterruptTime() / kUnitsPerMs); }

// time() reads the coarse real-time clock, which can lag the precise one
// by a tick: compare with the clock the system time is read from.
time_t RealSeconds() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST(Clock, RealClocksFollowTheSystemClocks) {
  ASSERT_FALSE(TestClock::Installed());
  const uint64_t first = KeQueryInterruptTime();
  EXPECT_LE(first, KeQueryInterruptTime());

  timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const uint64_t monoUnits = uint64_t(mono.tv_sec) * kUnitsPerSecond + uint64_t(mono.tv_nsec) / 100;
  // The monotonic clock was read after `first`, so it is an upper bound, provided both count from
  // the same origin.
  EXPECT_LE(first, monoUnits);

  // Reading whole seconds on both sides keeps the check valid when a second turns over in between.
  const time_t before = RealSeconds();
  const uint64_t system = KeQuerySystemTime();
  const time_t after = RealSeconds();
  const int64_t seconds = int64_t(system / kUnitsPerSecond) - kSecondsFrom1601To1970;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

TEST(Clock, SettableClockStandsStillUntilAdvanced) {
  ScopedTestClock clock(12345 * kUnitsPerMs, SystemTimeOf(1'700'000'000));
  EXPECT_TRUE(TestClock::Installed());
  EXPECT_EQ(KeQueryInterruptTime(), 12345 * kUnitsPerMs);
  EXPECT_EQ(KeQueryInterruptTime(), 12345 * kUnitsPerMs);
  EXPECT_EQ(KeQuerySystemTime(), SystemTimeOf(1'700'000'000));

  TestClock::AdvanceMs(250);
  EXPECT_EQ(KeQueryInterruptTime(), 12595 * kUnitsPerMs);
  EXPECT_EQ(KeQuerySystemTime(), SystemTimeOf(1'700'000'000) + 250 * kUnitsPerMs);
}

TEST(Clock, MillisecondTickWrapsThrough32Bits) {
  // 4,294,967,296 - 100 = 4,294,967,196, which is 0xFFFFFF9C. Advancing by 150 ms passes the wrap
  // and leaves 50.
  const uint64_t start = (uint64_t(1) << 32) - 100;  // ms, 100 ms before the wrap
  ScopedTestClock clock(start * kUnitsPerMs);
  const uint32_t before = TickMs();
  EXPECT_EQ(before, 0xFFFFFF9Cu);
  TestClock::AdvanceMs(150);
  const uint32_t after = TickMs();
  EXPECT_EQ(after, 50u);
  EXPECT_EQ(uint32_t(after - before), 150u);  // modulo 2^32, as the timers compare
}

TEST(Clock, ZeroSystemTimeTakesTheRealOne) {
  const time_t before = RealSeconds();
  // Only the interrupt time is given here. The system time keeps its default, which must start
  // from the real clock.
  ScopedTestClock clock(0);
  const int64_t seconds = int64_t(KeQuerySystemTime() / kUnitsPerSecond) - kSecondsFrom1601To1970;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, RealSeconds());
}

TEST(Clock, StallAdvancesTheSettableClock) {
  ScopedTestClock clock(0);
  KeStallExecutionProcessor(2500);
  EXPECT_EQ(KeQueryInterruptTime(), 2500u * 10);
  KeStallExecutionProcessor(250'000);  // the configuration swap's pause
  // Stalls add up: 2,500 + 250,000 microseconds, at 10 units each.
  EXPECT_EQ(KeQueryInterruptTime(), 252'500u * 10);
}

TEST(Clock, RealStallLastsAtLeastItsTime) {
  ASSERT_FALSE(TestClock::Installed());
  for (uint32_t us : {0u, 50u, 1500u}) {
    const uint64_t start = KeQueryInterruptTime();
    KeStallExecutionProcessor(us);
    // Only a lower bound, because the scheduler may stretch a stall by any amount.
    EXPECT_GE(KeQueryInterruptTime() - start, uint64_t(us) * 10) << us;
  }
}

// Local time with a pinned time zone.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // The C library quietly falls back to UTC for a zone it cannot find, which would look like wrong
  // hours, so a missing zone file is reported instead.
  static bool Pin(const char* zone) {
    if (std::string(zone) != "UTC" && access((std::string("/usr/share/zoneinfo/") + zone).c_str(), R_OK) != 0)
      return false;
    setenv("TZ", zone, 1);
    tzset();
    return true;
  }

 private:
  // Tells an unset TZ from an empty one, which TearDown must restore differently.
  bool hadTz_ = false;
  std::string oldTz_;
};

struct LocalCase {
  const char* zone;
  time_t utc;
  // The part below a second, which time_t cannot hold: 5,000,000 units are 500 ms.
  uint64_t extraUnits;
  TIME_FIELDS expected;  // Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday
};

TEST_F(LocalTime, AcrossDaylightSavingChangesMatchesTheCLibrary) {
  const LocalCase cases[] = {
      // Berlin, spring 2024: 02:00 CET becomes 03:00 CEST.
      {"Europe/Berlin", UtcSeconds(2024, 3, 31, 0, 59, 59), 0, {2024, 3, 31, 1, 59, 59, 0, 0}},
      {"Europe/Berlin", UtcSeconds(2024, 3, 31, 1, 0, 0), 0, {2024, 3, 31, 3, 0, 0, 0, 0}},
      // Berlin, autumn 2024: 03:00 CEST becomes 02:00 CET; the hour repeats.
      {"Europe/Berlin", UtcSeconds(2024, 10, 27, 0, 59, 59), 5'000'000, {2024, 10, 27, 2, 59, 59, 500, 0}},
      {"Europe/Berlin", UtcSeconds(2024, 10, 27, 1, 0, 0), 0, {2024, 10, 27, 2, 0, 0, 0, 0}},
      // New York, spring 2024, and a year's last moment.
      {"America/New_York", UtcSeconds(2024, 3, 10, 7, 0, 0), 0, {2024, 3, 10, 3, 0, 0, 0, 0}},
      {"America/New_York", UtcSeconds(2025, 1, 1, 4, 59, 59), 9'990'000, {2024, 12, 31, 23, 59, 59, 999, 2}},
      {"UTC", 0, 0, {1970, 1, 1, 0, 0, 0, 0, 4}},
  };
  for (const LocalCase& c : cases) {
    if (!Pin(c.zone)) {
      ADD_FAILURE() << "no zone information for " << c.zone;
      continue;
    }
    TIME_FIELDS f{};
    SystemTimeToLocalTimeFields(SystemTimeOf(c.utc, c.extraUnits), &f);
    tm lib{};
    ASSERT_NE(localtime_r(&c.utc, &lib), nullptr);
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utc));
    EXPECT_EQ(f.Year, lib.tm_year + 1900);
    EXPECT_EQ(f.Month, lib.tm_mon + 1);
    EXPECT_EQ(f.Day, lib.tm_mday);
    EXPECT_EQ(f.Hour, lib.tm_hour);
    EXPECT_EQ(f.Minute, lib.tm_min);
    EXPECT_EQ(f.Second, lib.tm_sec);
    EXPECT_EQ(f.Weekday, lib.tm_wday);
    // The fixed values also catch a mistake the library would share, such as outdated zone data.
    // Milliseconds are checked only here, as tm has none.
    EXPECT_EQ(f.Year, c.expected.Year);
    EXPECT_EQ(f.Month, c.expected.Month);
    EXPECT_EQ(f.Day, c.expected.Day);
    EXPECT_EQ(f.Hour, c.expected.Hour);
    EXPECT_EQ(f.Minute, c.expected.Minute);
    EXPECT_EQ(f.Second, c.expected.Second);
    EXPECT_EQ(f.Milliseconds, c.expected.Milliseconds);
    EXPECT_EQ(f.Weekday, c.expected.Weekday);
  }
}

TEST_F(LocalTime, ExtremeSystemTimesGiveValidFields) {
  ASSERT_TRUE(Pin("UTC"));
  TIME_FIELDS f{};
  SystemTimeToLocalTimeFields(0, &f);
  EXPECT_EQ(f.Year, 1601);
  EXPECT_EQ(f.Month, 1);
  EXPECT_EQ(f.Day, 1);
  EXPECT_EQ(f.Weekday, 1);  // a Monday

  // INT64_MAX units are about 29,227 years, which ends in 30828. UINT64_MAX would reach roughly
  // twice as far, yet the same year is expected, so values above the signed range must be limited.
  for (uint64_t t : {uint64_t(INT64_MAX), UINT64_MAX}) {
    SystemTimeToLocalTimeFields(t, &f);
    EXPECT_EQ(f.Year, 30828) << t;
    EXPECT_GE(f.Month, 1);
    EXPECT_LE(f.Month, 12);
    EXPECT_GE(f.Day, 1);
    EXPECT_LE(f.Day, 31);
  }
  SystemTimeToLocalTimeFields(0, nullptr);  // ignored, no crash
}

}  // namespace
}  // namespace platform
