// ctest-labels: platform mainroad
#include "morvane/core/capifmt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the packer that turns a format string and an argument array into CAPI message bytes, and
// the byte, bit and text helpers that come with it. The run-time path, PackCapiParams, is compared
// with byte tables written out by hand. It then serves as the reference for plans built from the
// same letters, both those walked field by field and those packed straight from a template
// argument. Buffers mostly carry guard bytes behind their usable part, so a write past the end
// shows up even when the result is right.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Filled(size_t n, uint8_t first) {
  Bytes bytes(n);
  // The value wraps at 256: with first 0x10, byte 240 is 0 again. The contents therefore vary, and
  // a shifted or repeated part would be noticed.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A CAPI struct argument in the escaped long form.
Bytes LongStruct(const Bytes& contents) {
  // The count follows the 0xFF low byte first: 300 is 0x012C and gives 0xFF 0x2C 0x01. Only 16
  // bits of the size are kept, so contents must stay within 65535 bytes.
  Bytes s = {0xFF, static_cast<uint8_t>(contents.size()), static_cast<uint8_t>(contents.size() >> 8)};
  s.insert(s.end(), contents.begin(), contents.end());
  return s;
}

// For contents of up to 254 bytes; a count byte of 255 would read as the mark of the long form.
Bytes ShortStruct(const Bytes& contents) {
  Bytes s = {static_cast<uint8_t>(contents.size())};
  s.insert(s.end(), contents.begin(), contents.end());
  return s;
}

// Argument data that the table rows point into; they live as long as the test.
const Bytes kContents300 = Filled(300, 0x10);
// Built from the constant above it. Within one source file such objects are initialized from top
// to bottom, so this order must stay.
const Bytes kStruct300 = LongStruct(kContents300);
// The long form around only two bytes, to show that the packer chooses the form by the length and
// not by how the argument came.
const Bytes kShortAsLong = LongStruct({0xAA, 0xBB});
const Bytes kShortABC = ShortStruct({'a', 'b', 'c'});
// Empty structs as callers pass them: a string's struct is always in the
// long form, so most empty structs of a message come as 0xFF 0 0.
const Bytes kEmptyShort = ShortStruct({});
const Bytes kEmptyLong = LongStruct({});
const Bytes kBlock = {0x01, 0xF0, 0x12};
const Bytes kBlock65535 = Bytes(65535, 0x5A);
const Bytes kBlock65536 = Bytes(65536, 0x5A);

// One row of the run-time table. An empty expected value means a pack that succeeds with no bytes,
// which is different from nullopt.
struct FormatCase {
  const char* name;
  const char* format;
  std::vector<CapiArg> args;
  std::optional<Bytes> expected;  // nullopt: the build must be refused
};

// Struct counts include the headers of inner structs. In "b((m)b)" the 300-byte block needs a
// 3-byte header, and one more byte makes 304, or 0x0130, for the outer count. In "((m))" 65533
// bytes plus 3 give 65536, one too many for a 16-bit count, so the pack is refused although the
// inner struct alone would fit. Missing arguments read as zero, so a block with a length but no
// pointer argument is refused just like one with a null pointer.
std::vector<FormatCase> FormatCases() {
  return {
      {"byte keeps low bits", "b", {0x1234}, Bytes{0x34}},
      {"word little-endian", "w", {0x1234}, Bytes{0x34, 0x12}},
      {"dword little-endian", "d", {0x12345678}, Bytes{0x78, 0x56, 0x34, 0x12}},
      {"pointer-sized value", "p", {uint64_t{0x0102030405060708}}, Bytes{8, 7, 6, 5, 4, 3, 2, 1}},
      {"negative integer", "w", {-2}, Bytes{0xFE, 0xFF}},
      {"null struct is empty", "s", {nullptr}, Bytes{0x00}},
      {"short struct", "s", {kShortABC.data()}, Bytes{3, 'a', 'b', 'c'}},
      {"long form with short length written short", "s", {kShortAsLong.data()}, Bytes{2, 0xAA, 0xBB}},
      {"long struct stays long", "s", {kStruct300.data()}, Concat({{0xFF, 0x2C, 0x01}, kContents300})},
      {"empty short struct", "s", {kEmptyShort.data()}, Bytes{0x00}},
      {"empty long form written as one byte", "s", {kEmptyLong.data()}, Bytes{0x00}},
      {"text with its zero", "S", {"ab"}, Bytes{'a', 'b', 0}},
      {"null text", "S", {nullptr}, Bytes{0}},
      {"block unchanged", "m", {3, kBlock.data()}, Bytes{0x01, 0xF0, 0x12}},
      {"block bit-reversed", "M", {3, kBlock.data()}, Bytes{0x80, 0x0F, 0x48}},
      {"block length uses 32 bits", "m", {uint64_t{0x100000001}, kBlock.data()}, Bytes{0x01}},
      {"empty block without pointer", "m", {0, nullptr}, Bytes{}},
      {"block length without pointer", "m", {2, nullptr}, std::nullopt},
      {"blanks and other letters ignored", " b-x w?z ", {0x11, 0x2233}, Bytes{0x11, 0x33, 0x22}},
      {"missing arguments read zero", "bwdsS", {}, Bytes(9, 0)},
      {"missing block pointer refused", "bm", {1, 4}, std::nullopt},
      {"empty struct in place", "()", {}, Bytes{0}},
      {"struct in place", "(bw)", {1, 0x0302}, Bytes{3, 1, 2, 3}},
      {"nested structs", "b((b)w)", {9, 0x11, 0x2222}, Bytes{9, 4, 1, 0x11, 0x22, 0x22}},
      {"open struct closed at the end", "(b(w", {1, 0x0302}, Bytes{4, 1, 2, 2, 3}},
      {"stray close ends the format", "bw)d", {1, 0x0302, 7}, Bytes{1, 2, 3}},
      {"struct of 254 bytes stays short", "(m)", {254, kBlock65535.data()}, Concat({{0xFE}, Bytes(254, 0x5A)})},
      {"struct of 255 bytes escapes", "(m)", {255, kBlock65535.data()}, Concat({{0xFF, 0xFF, 0x00}, Bytes(255, 0x5A)})},
      {"struct of 65535 bytes", "(m)", {65535, kBlock65535.data()}, Concat({{0xFF, 0xFF, 0xFF}, kBlock65535})},
      {"struct over 65535 bytes refused", "(m)", {65536, kBlock65536.data()}, std::nullopt},
      {"nested field growth pushes outer over", "((m))", {65533, kBlock65535.data()}, std::nullopt},
      {"long struct moves up, what follows stays after it", "(m)w", {300, kBlock65535.data(), 0x0102},
       Concat({{0xFF, 0x2C, 0x01}, Bytes(300, 0x5A), {0x02, 0x01}})},
      {"long struct inside a struct that goes on", "b((m)b)", {9, 300, kBlock65535.data(), 0x77},
       Concat({{9, 0xFF, 0x30, 0x01, 0xFF, 0x2C, 0x01}, Bytes(300, 0x5A), {0x77}})},
      {"short structs after a long one", "((m)(b))(w)", {255, kBlock65535.data(), 0x44, 0x0605},
       Concat({{0xFF, 0x04, 0x01, 0xFF, 0xFF, 0x00}, Bytes(255, 0x5A), {1, 0x44, 2, 0x05, 0x06}})},
      {"dww(ws) with a 300-byte struct",
       "dww(ws)",
       {0x01020304, 0x0506, 0x0708, 0x090A, kStruct300.data()},
       Concat({{4, 3, 2, 1, 6, 5, 8, 7, 0xFF, 0x31, 0x01, 0x0A, 0x09, 0xFF, 0x2C, 0x01}, kContents300})},
  };
}

// Fills buffers before a pack. Bytes beyond the expected end must still have this value
// afterwards.
constexpr uint8_t kGuard = 0xCC;
constexpr size_t kGuardBytes = 16;

TEST(PackCapiParams, WritesTheTable) {
  for (const FormatCase& c : FormatCases()) {
    SCOPED_TRACE(c.name);
    // A null output only counts. The result must match the writing pass below, because callers
    // size their buffer by it.
    const size_t counted = PackCapiParams(nullptr, c.format, c.args.data(), c.args.size());
    if (!c.expected) {
      EXPECT_EQ(counted, kCapiPackFailed);
      // This call is given no capacity, so the buffer has room for the largest row, 65536 bytes
      // and its header, in case bytes are written before the refusal.
      Bytes output(70000, kGuard);
      EXPECT_EQ(PackCapiParams(output.data(), c.format, c.args.data(), c.args.size()), kCapiPackFailed);
      continue;
    }
    const Bytes& expected = *c.expected;
    // Must stop the test on a mismatch, since the buffer and the iterator ranges below are built
    // from this count.
    ASSERT_EQ(counted, expected.size());

    Bytes output(counted + kGuardBytes, kGuard);
    ASSERT_EQ(PackCapiParams(output.data(), c.format, c.args.data(), c.args.size()), counted);
    EXPECT_EQ(Bytes(output.begin(), output.begin() + counted), expected);
    EXPECT_EQ(Bytes(output.begin() + counted, output.end()), Bytes(kGuardBytes, kGuard));
  }
}

TEST(PackCapiParams, BoundedRefusesWhatDoesNotFit) {
  for (const FormatCase& c : FormatCases()) {
    // A refused row has no size to test, and for an empty one size - 1 would wrap to the largest
    // size_t.
    if (!c.expected || c.expected->empty()) continue;
    SCOPED_TRACE(c.name);
    const size_t size = c.expected->size();

    Bytes exact(size + kGuardBytes, kGuard);
    EXPECT_EQ(PackCapiParamsBounded(exact.data(), size, c.format, c.args.data(), c.args.size()), size);
    EXPECT_EQ(Bytes(exact.begin(), exact.begin() + size), *c.expected);

    Bytes tight(size + kGuardBytes, kGuard);
    // One byte short must fail as a whole. The comparison below starts at size - 1, hence 17 guard
    // bytes: the first byte outside the capacity and the 16 behind it.
    EXPECT_EQ(PackCapiParamsBounded(tight.data(), size - 1, c.format, c.args.data(), c.args.size()),
              kCapiPackFailed);
    EXPECT_EQ(Bytes(tight.begin() + size - 1, tight.end()), Bytes(kGuardBytes + 1, kGuard));

    // The limit holds for a count without output too, so a caller can learn that a message will
    // not fit before it has a buffer.
    EXPECT_EQ(PackCapiParamsBounded(nullptr, size - 1, c.format, c.args.data(), c.args.size()), kCapiPackFailed);
    EXPECT_EQ(PackCapiParamsBounded(nullptr, size, c.format, c.args.data(), c.args.size()), size);
  }
}

TEST(PackCapiParams, NestsStructsUpToTheLimit) {
  for (size_t depth : {size_t{1}, kCapiMaxStructDepth, kCapiMaxStructDepth + 1}) {
    SCOPED_TRACE(depth);
    // Depth 2 gives "((b))w". Each level adds one count byte, so the result has depth + 3 bytes:
    // the counts, the b and the two bytes of the w.
    const std::string format = std::string(depth, '(') + "b" + std::string(depth, ')') + "w";
    const CapiArg args[] = {0x42, 0x0807};
    const size_t counted = PackCapiParams(nullptr, format.c_str(), args, 2);
    Bytes output(depth + 3 + kGuardBytes, kGuard);
    const size_t written = PackCapiParams(output.data(), format.c_str(), args, 2);
    // Compared before the depth is looked at, so that counting and writing must also agree on the
    // refusal.
    EXPECT_EQ(written, counted);
    if (depth > kCapiMaxStructDepth) {
      EXPECT_EQ(written, kCapiPackFailed);
      continue;
    }
    ASSERT_EQ(written, depth + 3);
    // Each count covers everything inside it, so the counts fall by one per level: 2, 1 and then
    // 0x42 for depth 2.
    for (size_t level = 0; level < depth; ++level) EXPECT_EQ(output[level], depth - level) << level;
    EXPECT_EQ(output[depth], 0x42);
    EXPECT_EQ(output[depth + 1], 0x07);
    EXPECT_EQ(output[depth + 2], 0x08);
  }
}

TEST(PackCapiParams, ManySiblingStructsAtTheDepthLimit) {
  // Closed structs free their level again; only open ones count.
  std::string format;
  // Each round opens the full depth and closes it again. A level that was not given back would
  // make the second round exceed the limit.
  for (int i = 0; i < 100; ++i) format += std::string(kCapiMaxStructDepth, '(') + std::string(kCapiMaxStructDepth, ')');
  const size_t counted = PackCapiParams(nullptr, format.c_str(), nullptr, 0);
  // An empty struct is one count byte, so a round adds as many bytes as it has levels.
  ASSERT_EQ(counted, 100 * kCapiMaxStructDepth);
  Bytes output(counted);
  EXPECT_EQ(PackCapiParams(output.data(), format.c_str(), nullptr, 0), counted);
  // The last byte of the first round is the innermost struct, empty and so 0. The next byte opens
  // the second round, whose outermost struct holds all levels but itself.
  EXPECT_EQ(output[kCapiMaxStructDepth - 1], 0);
  EXPECT_EQ(output[kCapiMaxStructDepth], kCapiMaxStructDepth - 1);
}

TEST(PackCapiParams, NullFormatBuildsNothing) {
  // A null format is treated as an empty one and gives 0, not kCapiPackFailed.
  EXPECT_EQ(PackCapiParams(nullptr, nullptr, nullptr, 0), 0u);
}

TEST(PackCapi, ConvenienceFormTakesMixedArguments) {
  enum class Info : uint16_t { kIllegalCoding = 0x2007 };
  const uint8_t number[] = {2, 0x81, '5'};
  Bytes output(32, kGuard);
  // Integers, a scoped enum, a struct pointer, a text and a bool go in side by side. The inner
  // struct counts 6: three bytes of number, then "ab" with its zero. With 4 + 2 before it, its own
  // count byte and the final b this makes 14 bytes.
  const size_t n = PackCapi(output.data(), "dw(sS)b", 0x00010001u, Info::kIllegalCoding, number, "ab", true);
  const Bytes expected = {1, 0, 1, 0, 0x07, 0x20, 6, 2, 0x81, '5', 'a', 'b', 0, 1};
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(Bytes(output.begin(), output.begin() + n), expected);
  EXPECT_EQ(PackCapi(nullptr, "dw(sS)b", 0x00010001u, Info::kIllegalCoding, number, "ab", true), n);
  // The integers are zero here, but their fields keep their width, so the message still needs n
  // bytes and n - 1 is too few.
  EXPECT_EQ(PackCapiBounded(output.data(), n - 1, "dw(sS)b", 0, 0, number, "ab", 0), kCapiPackFailed);
}

TEST(PackCapiStruct, WritesTheCountFirst) {
  Bytes output(8, kGuard);
  // The result counts the contents only: 1 is returned while two bytes are written, so a caller
  // has to add the length byte itself.
  EXPECT_EQ(PackCapiStruct(output.data(), "b", 0x41), 1u);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 3), (Bytes{1, 0x41, kGuard}));

  EXPECT_EQ(PackCapiStruct(output.data(), "d", 0x01020304), 4u);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 6), (Bytes{4, 4, 3, 2, 1, kGuard}));

  EXPECT_EQ(PackCapiStruct(nullptr, "dw", 0, 0), 6u);
}

TEST(PackCapiStruct, RefusesContentsALengthByteCannotHold) {
  for (size_t length : {size_t{255}, size_t{300}}) {
    Bytes output(400, kGuard);
    // 255 is refused along with 300, because as a length byte it would mean the long form. The
    // whole buffer must be untouched, the length byte included.
    EXPECT_EQ(PackCapiStruct(output.data(), "m", length, kBlock65535.data()), kCapiPackFailed);
    EXPECT_EQ(output, Bytes(400, kGuard));
  }
  Bytes output(256, kGuard);
  // The largest length allowed: the count and 254 bytes fill indexes 0 to 254, so index 255 must
  // still be the guard.
  EXPECT_EQ(PackCapiStruct(output.data(), "m", 254, kBlock65535.data()), 254u);
  EXPECT_EQ(output[0], 254);
  EXPECT_EQ(output[255], kGuard);
}

// Formats read at compile time must give the bytes the letters give at run
// time. Every format the driver queues through a plan is here, with
// arguments that exercise each field, next to the edge cases of the letters.
struct PlanCase {
  // Built from the same literal as format. The two have to match in each row, or the test would
  // compare different messages.
  CapiPlan plan;
  const char* format;  // the same letters, for the run-time path
  // Must hold exactly as many values as the plan takes, since the plan functions get a bare
  // pointer and no count.
  std::vector<CapiArg> args;
};

const Bytes kCalled = ShortStruct({0x81, '1', '2', '3'});
const Bytes kBc = ShortStruct({0x80, 0x90, 0xA3});
const Bytes kNcpi = ShortStruct({});

// Formats come more than once where a struct or block can change the size: null, empty in either
// form, short, and long. Unlike in FormatCases no argument is left out. "bw)d" has two, because
// the letters after the stray close are not read and so take none.
std::vector<PlanCase> PlanCases() {
  const uint8_t* called = kCalled.data();
  const uint8_t* bc = kBc.data();
  const uint8_t* longStruct = kStruct300.data();
  const uint8_t* block = kBlock65535.data();
  return {
      {"dw", "dw", {0x00010101, 0x3301}},
      {"ww", "ww", {0x0102, 0x2007}},
      {"bww", "bww", {3, 0x0101, 0x2002}},
      {"dww", "dww", {0x00010101, 0x1234, 0}},
      {"www", "www", {1, 2, 3}},
      {"bw", "bw", {0xFF, 0xFFFF}},
      {"wb", "wb", {0x0201, 0x77}},
      {"wbw", "wbw", {1, 2, 3}},
      {"bbbw", "bbbw", {1, 2, 3, 4}},
      {"bbbwb", "bbbwb", {1, 2, 3, 4, 5}},
      {"ds", "ds", {0x00010101, called}},
      {"ds", "ds", {0x00010101, nullptr}},
      {"ds", "ds", {0x00010101, longStruct}},
      {"dws", "dws", {0x00010101, 0x3490, kNcpi.data()}},
      {"dwws", "dwws", {0x00010101, 0x2007, 3, nullptr}},
      {"wws", "wws", {1, 2, bc}},
      {"dsss", "dsss", {0x00010101, called, nullptr, bc}},
      {"dsss", "dsss", {0x00010101, kEmptyLong.data(), kEmptyShort.data(), nullptr}},
      {"dsss", "dsss", {0x00010101, kEmptyShort.data(), kShortAsLong.data(), kEmptyLong.data()}},
      {"ddwws", "ddwws", {0x00010101, 0x214D5641, 0, 1, called}},
      {"bbbws", "bbbws", {1, 2, 3, 4, bc}},
      {"wbwbs", "wbwbs", {1, 2, 3, 4, called}},
      {"wbbwbwbs", "wbbwbwbs", {1, 2, 3, 4, 5, 6, 7, bc}},
      {"wbbwbbbbs", "wbbwbbbbs", {1, 2, 3, 4, 5, 6, 7, 8, nullptr}},
      {"ddwwwp", "ddwwwp", {0x00010101, 0x12345678, 160, 7, 0, uint64_t{0x8877665544332211}}},
      {"dwsssssss(bwsssbw)s",
       "dwsssssss(bwsssbw)s",
       {0x00010101, 16, called, called, nullptr, nullptr, bc, nullptr, nullptr, 2, 0, nullptr, bc, nullptr, 2, 1,
        called}},
      {"dwsssssss(bwsssbw)s",
       "dwsssssss(bwsssbw)s",
       {0x00010101, 16, called, called, nullptr, nullptr, bc, nullptr, nullptr, 2, 0, longStruct, bc, nullptr, 2, 1,
        called}},
      {"dw(b)", "dw(b)", {0x00010101, 1, 0x33}},
      {"dw(ws)", "dw(ws)", {0x00010101, 5, 0x0002, called}},
      {"dw(w(w))", "dw(w(w))", {0x00010101, 3, 0x8003, 0x3303}},
      {"dw(w(d))", "dw(w(d))", {0x00010101, 5, 1, 0x01020304}},
      {"dw(w(dw))", "dw(w(dw))", {0x00010101, 5, 1, 0x01020304, 7}},
      {"dw(w(wd))", "dw(w(wd))", {0x00010101, 5, 1, 7, 0x01020304}},
      {"dw(w(m))", "dw(w(m))", {0x00010101, 3, 0x8005, 3, kBlock.data()}},
      {"dw(w(m))", "dw(w(m))", {0x00010101, 3, 0x8005, 300, block}},
      {"dww(w)", "dww(w)", {0x00010101, 0, 3, 0}},
      {"dww(ws)", "dww(ws)", {0x00010101, 0, 3, 0, longStruct}},
      {"dww(w(w))", "dww(w(w))", {0x00010101, 0, 3, 2, 0}},
      {"ddww(w)", "ddww(w)", {0x00010101, 0x214D5641, 0, 2, 9}},
      {"ddww(m)", "ddww(m)", {0x00010101, 0x214D5641, 0, 2, 3, kBlock.data()}},
      {"ddww(dd)", "ddww(dd)", {0x00010101, 0x214D5641, 0, 2, 9, 10}},
      {"ddw(m)", "ddw(m)", {0x00010101, 0x214D5641, 17, 3, kBlock.data()}},
      {"ddw(wM)", "ddw(wM)", {0x00010101, 0x214D5641, 0x101, 1, 3, kBlock.data()}},
      {"dddd(d(m))", "dddd(d(m))", {0x00010101, 0x214D5641, 0, 4, 2, 3, kBlock.data()}},
      {"dd(dd(ww))", "dd(dd(ww))", {0x00010101, 0x214D5641, 0, 1, 1, 2}},
      {"m", "m", {3, kBlock.data()}},
      {"m", "m", {0, nullptr}},
      // The edges of the letters.
      {"p", "p", {uint64_t{0x0102030405060708}}},
      {"S", "S", {"ab"}},
      {"S", "S", {nullptr}},
      {"m", "m", {2, nullptr}},
      {"M", "M", {3, kBlock.data()}},
      {"(m)", "(m)", {254, block}},
      {"(m)", "(m)", {255, block}},
      {"(m)", "(m)", {65535, block}},
      {"(m)", "(m)", {65536, kBlock65536.data()}},
      {"((m))", "((m))", {65533, block}},
      {"(m)w", "(m)w", {300, block, 0x0102}},
      {"b((m)b)", "b((m)b)", {9, 300, block, 0x77}},
      {"((m)(b))(w)", "((m)(b))(w)", {255, block, 0x44, 0x0605}},
      {"(b(w", "(b(w", {1, 0x0302}},
      {"bw)d", "bw)d", {1, 0x0302}},
      {" b-x w?z ", " b-x w?z ", {0x11, 0x2233}},
      {"()", "()", {}},
      {"", "", {}},
  };
}

TEST(CapiPlan, PacksAsTheLettersDo) {
  for (const PlanCase& c : PlanCases()) {
    SCOPED_TRACE(std::string("format \"") + c.format + "\", " + std::to_string(c.args.size()) + " arguments");
    // Checked first and fatal, because a row with too few values would let the calls below read
    // past the end of its vector.
    ASSERT_EQ(c.plan.ArgCount(), c.args.size());
    const size_t counted = PackCapiParams(nullptr, c.format, c.args.data(), c.args.size());
    ASSERT_EQ(CapiPlanSize(c.plan, c.args.data()), counted);
    // The size and the measure must both give what the letters give, kCapiPackFailed included, so
    // a refusal is known before a byte is written.
    ASSERT_EQ(MeasureCapiPlan(c.plan, c.args.data()), counted);
    if (!c.plan.Variable()) {
      // Without variable parts the size does not depend on the arguments, so it can be taken from
      // the plan alone.
      EXPECT_EQ(c.plan.FixedSize(), counted);
    } else if (counted != kCapiPackFailed) {
      // For a variable plan the fixed size is only a lower bound of the real one.
      EXPECT_LE(c.plan.FixedSize(), counted);
    }
    if (counted == kCapiPackFailed) {
      Bytes output(70000, kGuard);
      EXPECT_EQ(PackCapiPlanInto(output.data(), output.size(), c.plan, c.args.data()), kCapiPackFailed);
      continue;
    }

    Bytes expected(counted);
    ASSERT_EQ(PackCapiParams(expected.data(), c.format, c.args.data(), c.args.size()), counted);

    Bytes sized(counted + kGuardBytes, kGuard);
    // This call takes no capacity and returns nothing that is checked, so the buffer must have
    // been sized by the count first.
    PackCapiPlan(sized.data(), c.plan, c.args.data());
    EXPECT_EQ(Bytes(sized.begin(), sized.begin() + counted), expected);
    EXPECT_EQ(Bytes(sized.begin() + counted, sized.end()), Bytes(kGuardBytes, kGuard));

    // One pass into a buffer: always with room for the count plus the fixed
    // size, never beyond the capacity, and never with other bytes.
    for (size_t capacity : {counted, counted + c.plan.FixedSize(), size_t{256}}) {
      SCOPED_TRACE(capacity);
      Bytes into(capacity + kGuardBytes, kGuard);
      const size_t written = PackCapiPlanInto(into.data(), capacity, c.plan, c.args.data());
      EXPECT_EQ(Bytes(into.begin() + capacity, into.end()), Bytes(kGuardBytes, kGuard));
      if (capacity == counted + c.plan.FixedSize()) {
        EXPECT_EQ(written, counted);
      }
      // A refusal is accepted here, but a pack that does succeed must give the full and correct
      // bytes, never a shortened message.
      if (written == kCapiPackFailed) continue;
      ASSERT_EQ(written, counted);
      EXPECT_EQ(Bytes(into.begin(), into.begin() + counted), expected);
    }
  }
}

TEST(CapiPlan, MainRoadMessagesHaveTheirKnownBytes) {
  // CONNECT_IND for PLCI 0x0101, CIP 16, called "123" type 0x81, BC, a
  // second calling number; B channel operation 0, sending complete 1.
  const CapiArg connectInd[] = {0x00000101, 16, kCalled.data(), nullptr, nullptr, nullptr, kBc.data(), nullptr,
                                nullptr, 2, 0, nullptr, nullptr, nullptr, 2, 1, kCalled.data()};
  // The struct counts 9: b and w take 3, three empty structs 3, and b and w again 3. With 6 bytes
  // before the seven structs, 14 for those, 1 for the count and 5 for the last number, the message
  // has 35 bytes.
  constexpr CapiPlan kConnectInd("dwsssssss(bwsssbw)s");
  const Bytes connectBytes = {0x01, 0x01, 0, 0, 16, 0,  4, 0x81, '1', '2', '3', 0, 0, 0, 3, 0x80, 0x90, 0xA3, 0, 0,
                              9,    2,    0, 0, 0,  0,  0, 2, 1,    0,   4,   0x81, '1', '2', '3'};
  ASSERT_EQ(CapiPlanSize(kConnectInd, connectInd), connectBytes.size());
  Bytes output(connectBytes.size());
  PackCapiPlan(output.data(), kConnectInd, connectInd);
  EXPECT_EQ(output, connectBytes);

  // FACILITY_IND selector 3, function 0x8003 with one word.
  const CapiArg facility[] = {0x00000101, 3, 0x8003, 0x3303};
  constexpr CapiPlan kFacility("dw(w(w))");
  EXPECT_FALSE(kFacility.Variable());
  // The sum is 4 + 2, one count byte, 2, another count byte and 2, which makes 12. Struct counts
  // are part of the fixed size when nothing inside them varies.
  EXPECT_EQ(kFacility.FixedSize(), 12u);
  output.assign(12, 0);
  PackCapiPlan(output.data(), kFacility, facility);
  EXPECT_EQ(output, (Bytes{0x01, 0x01, 0, 0, 3, 0, 5, 0x03, 0x80, 2, 0x03, 0x33}));
}

// Formats given as template arguments are packed straight, each parameter
// where it goes; the bytes must be those of the letters at run time, and
// no pass may write beyond its capacity.
struct StraightCase {
  // A reference is enough, since the plan is a static member of its CapiFormat and outlives the
  // rows.
  const CapiPlan& plan;
  const char* format;
  std::vector<CapiArg> args;
};

template <CapiFormatText kText>
StraightCase Straight(std::vector<CapiArg> args) {
  // kText is a template parameter object with static storage, so the pointer to its letters stays
  // valid after the return. Plan and letters come from one parameter and cannot differ.
  return {CapiFormat<kText>::kPlan, kText.letters, std::move(args)};
}

TEST(CapiFormat, PacksStraightAsTheLettersDo) {
  const uint8_t* called = kCalled.data();
  const uint8_t* bc = kBc.data();
  const uint8_t* longStruct = kStruct300.data();
  const uint8_t* block = kBlock65535.data();
  // 25 eight-byte integers, then a text or a struct.
  std::vector<CapiArg> manyThenText(25, CapiArg(uint64_t{0x0807060504030201}));
  // Copied before the text is added, so each list has its own last argument. The integers take 200
  // bytes; the text brings 203 in all, the long struct 503, which no longer fits the capacity of
  // 256.
  std::vector<CapiArg> manyThenStruct = manyThenText;
  manyThenText.push_back("ab");
  manyThenStruct.push_back(longStruct);
  const StraightCase cases[] = {
      Straight<"dw">({0x00010101, 0x3301}),
      Straight<"dww">({0x00010101, 0x1234, 0}),
      Straight<"ds">({0x00010101, longStruct}),
      Straight<"dsss">({0x00010101, called, nullptr, bc}),
      Straight<"dsss">({0x00010101, kEmptyLong.data(), kEmptyShort.data(), nullptr}),
      Straight<"dsss">({0x00010101, kEmptyShort.data(), kShortAsLong.data(), kEmptyLong.data()}),
      Straight<"dwsssssss(bwsssbw)s">({0x00010101, 16, called, kEmptyLong.data(), kEmptyLong.data(), kEmptyShort.data(),
                                       bc, kEmptyLong.data(), nullptr, 2, 0, kEmptyLong.data(), kEmptyLong.data(),
                                       kEmptyLong.data(), 2, 1, kEmptyLong.data()}),
      Straight<"dwsssssss(bwsssbw)s">(
          {0x00010101, 16, called, called, nullptr, nullptr, bc, nullptr, nullptr, 2, 0, longStruct, bc, nullptr, 2, 1,
           called}),
      Straight<"dw(w(w))">({0x00010101, 3, 0x8003, 0x3303}),
      Straight<"dw(w(m))">({0x00010101, 3, 0x8005, 300, block}),
      Straight<"ddw(wM)">({0x00010101, 0x214D5641, 0x101, 1, 3, kBlock.data()}),
      Straight<"ddwwwp">({0x00010101, 0x12345678, 160, 7, 0, uint64_t{0x8877665544332211}}),
      Straight<"S">({"ab"}),
      Straight<"m">({2, nullptr}),
      Straight<"(m)">({255, block}),
      Straight<"(m)">({65536, kBlock65536.data()}),
      Straight<"b((m)b)">({9, 300, block, 0x77}),
      Straight<"((m)(b))(w)">({255, block, 0x44, 0x0605}),
      Straight<"(b(w">({1, 0x0302}),
      // Fixed parameters longer than the room left for the variable ones.
      Straight<"pppppppppppppppppppppppppS">(manyThenText),
      Straight<"ppppppppppppppppppppppppps">(manyThenStruct),
  };
  for (const StraightCase& c : cases) {
    SCOPED_TRACE(std::string("format \"") + c.format + "\"");
    // Shows that these rows really take the straight path; otherwise the comparison would only
    // repeat the test of the walked plans.
    ASSERT_NE(c.plan.StraightPacker(), nullptr);
    ASSERT_EQ(c.plan.ArgCount(), c.args.size());
    const size_t counted = PackCapiParams(nullptr, c.format, c.args.data(), c.args.size());
    ASSERT_EQ(MeasureCapiPlan(c.plan, c.args.data()), counted);
    // Empty for a refused row, whose capacities then start at 0. The 70000 tried at the end shows
    // that such a row fails because of its contents and not for lack of room.
    Bytes expected(counted == kCapiPackFailed ? 0 : counted);
    if (counted != kCapiPackFailed) PackCapiParams(expected.data(), c.format, c.args.data(), c.args.size());
    for (size_t capacity : {expected.size(), expected.size() + c.plan.FixedSize(), size_t{256}, size_t{70000}}) {
      SCOPED_TRACE(capacity);
      Bytes into(capacity + kGuardBytes, kGuard);
      const size_t written = PackCapiPlanInto(into.data(), capacity, c.plan, c.args.data());
      EXPECT_EQ(Bytes(into.begin() + capacity, into.end()), Bytes(kGuardBytes, kGuard));
      if (counted == kCapiPackFailed) {
        EXPECT_EQ(written, kCapiPackFailed);
        continue;
      }
      // From the count plus the fixed size upward the pack must succeed. Below that it may refuse,
      // even if the message would just fit.
      if (capacity >= counted + c.plan.FixedSize()) {
        EXPECT_EQ(written, counted);
      }
      if (written == kCapiPackFailed) continue;
      ASSERT_EQ(written, counted);
      EXPECT_EQ(Bytes(into.begin(), into.begin() + counted), expected);
    }
  }
}

// An empty struct takes one byte and is checked for room like any other
// parameter, also when it comes first: at every capacity the pack either
// fails or gives the bytes of the letters, and never writes beyond it.
TEST(CapiPlan, EmptyStructAtEveryCapacityFitsOrFails) {
  // The three ways to pass an empty struct: no pointer, a single zero count, and the escaped form
  // with length zero. Each must come out as one zero byte.
  const uint8_t* forms[] = {nullptr, kEmptyShort.data(), kEmptyLong.data()};
  constexpr CapiPlan kWalked("sw");
  const Bytes expected = {0x00, 0x01, 0x02};
  for (const uint8_t* form : forms) {
    const CapiArg args[] = {form, 0x0201};
    // The same letters on both paths: the template's plan with its straight packer, and a plan
    // made directly.
    for (const CapiPlan* plan : {&CapiFormat<"sw">::kPlan, &kWalked}) {
      for (size_t capacity = 0; capacity <= expected.size() + plan->FixedSize(); ++capacity) {
        SCOPED_TRACE(capacity);
        Bytes into(capacity + kGuardBytes, kGuard);
        const size_t written = PackCapiPlanInto(into.data(), capacity, *plan, args);
        EXPECT_EQ(Bytes(into.begin() + capacity, into.end()), Bytes(kGuardBytes, kGuard));
        // Below 3 bytes the pack must fail, and at the last capacity, 3 plus the fixed size, it
        // must succeed. In between both are allowed.
        if (capacity < expected.size() || capacity == expected.size() + plan->FixedSize()) {
          EXPECT_EQ(written, capacity < expected.size() ? kCapiPackFailed : expected.size());
        }
        if (written == kCapiPackFailed) continue;
        ASSERT_EQ(written, expected.size());
        EXPECT_EQ(Bytes(into.begin(), into.begin() + 3), expected);
      }
    }
  }
}

// A walked plan whose fixed parameters pass the room left for its variable
// ones refuses them rather than writing past its capacity.
TEST(CapiPlan, FixedBytesBeyondTheSpareRoomDoNotWrapTheCheck) {
  // 25 eight-byte fields take 200 of the 256 bytes, and the struct needs 303 more. The 200 bytes
  // already exceed what 256 leaves beyond the fixed size, so an unsigned subtraction of the two
  // would wrap to a huge amount of room.
  constexpr CapiPlan kPlan("ppppppppppppppppppppppppps");
  std::vector<CapiArg> args(25, CapiArg(1));
  args.push_back(kStruct300.data());
  Bytes into(256 + kGuardBytes, kGuard);
  EXPECT_EQ(PackCapiPlanInto(into.data(), 256, kPlan, args.data()), kCapiPackFailed);
  EXPECT_EQ(Bytes(into.begin() + 256, into.end()), Bytes(kGuardBytes, kGuard));
}

TEST(BitReversal, MirrorsEveryByte) {
  EXPECT_EQ(ReverseBits(0x01), 0x80);
  EXPECT_EQ(ReverseBits(0xF0), 0x0F);
  EXPECT_EQ(ReverseBits(0x12), 0x48);
  EXPECT_EQ(ReverseBits(0xD5), 0xAB);
  // The counter is wider than a byte, because a uint8_t would never reach 256 and the loop would
  // not end.
  for (unsigned b = 0; b < 256; ++b) {
    const uint8_t r = ReverseBits(static_cast<uint8_t>(b));
    // Reversing twice must give the byte back. The bit count shows that no bit is lost or doubled,
    // and the last check that bit 0 lands in bit 7.
    EXPECT_EQ(ReverseBits(r), b);
    EXPECT_EQ(__builtin_popcount(r), __builtin_popcount(b));
    EXPECT_EQ((r >> 7) & 1, b & 1) << b;
  }
  uint8_t inPlace[] = {0x01, 0x02, 0xF0};
  // Source and destination are the same buffer, which the copy has to allow.
  ReverseBitsCopy(inPlace, inPlace, sizeof inPlace);
  EXPECT_EQ(Bytes(inPlace, inPlace + 3), (Bytes{0x80, 0x40, 0x0F}));
}

TEST(ByteRoutines, CompareIsUnsignedAndThreeWay) {
  struct Case {
    Bytes a, b;
    int expected;
  };
  const Case cases[] = {
      {{0x7F}, {0x80}, -1},
      {{0x80}, {0x7F}, 1},
      {{1, 2, 3}, {1, 2, 3}, 0},
      {{1, 2, 0xFF}, {1, 2, 0x00}, 1},
      {{0, 0x00, 9}, {0, 0xC0, 0}, -1},
      {{}, {}, 0},
  };
  for (const Case& c : cases) {
    // The results are exactly -1, 0 and 1, not just a sign. 0x7F against 0x80 fails if bytes are
    // compared as signed, and in the row with 0xC0 the first difference decides although the 9
    // after it is larger.
    EXPECT_EQ(MemCompare(c.a.data(), c.b.data(), c.a.size()), c.expected);
  }
  EXPECT_EQ(MemCompare(nullptr, nullptr, 0), 0);
}

TEST(ByteRoutines, FindCopySetAndText) {
  uint8_t bytes[] = {5, 0, 7, 0, 9};
  // The first match counts: there is a zero at index 1 and another at 3.
  EXPECT_EQ(MemFind(bytes, 0, 5), bytes + 1);
  EXPECT_EQ(MemFind(bytes, 9, 5), bytes + 4);
  // The 9 is at index 4, just outside a length of 4, so the search must not look one byte further.
  EXPECT_EQ(MemFind(bytes, 9, 4), nullptr);
  EXPECT_EQ(MemFind(static_cast<const uint8_t*>(nullptr), 1, 0), nullptr);

  uint8_t overlap[] = {1, 2, 3, 4, 5, 6};
  // The destination overlaps the end of the source. A plain forward byte copy would read bytes it
  // had already written and give 1, 2, 1, 2, 1, 2.
  MemCopy(overlap + 2, overlap, 4);
  EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{1, 2, 1, 2, 3, 4}));
  // The overlap the other way round, where copying from the back would spoil the source. Together
  // the two calls ask for what memmove guarantees.
  MemCopy(overlap, overlap + 1, 5);
  EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{2, 1, 2, 3, 4, 4}));
  MemSet(overlap + 1, 0xEE, 3);
  EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{2, 0xEE, 0xEE, 0xEE, 4, 4}));
  // With length 0 the pointers may be null and must not be followed.
  MemCopy(nullptr, nullptr, 0);
  MemSet(nullptr, 0, 0);

  EXPECT_EQ(StrLen("Anruf"), 5u);
  EXPECT_EQ(StrLen(""), 0u);
  EXPECT_EQ(StrLen(nullptr), 0u);
  char text[8];
  // The x behind the text shows how far StrCopy writes: index 3 gets the zero, and index 4 must
  // still be x.
  MemSet(text, 'x', sizeof text);
  StrCopy(text, "abc");
  // Both strings are built with a length of 5, so that the zero and the byte after it are compared
  // too.
  EXPECT_EQ(std::string(text, 5), std::string("abc\0x", 5));
  // A null source is copied as an empty text, so the old contents do not remain readable.
  StrCopy(text, nullptr);
  EXPECT_EQ(text[0], '\0');
}

}  // namespace
}  // namespace morvane
