// ctest-labels: platform
#include "morvane/core/capifmt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Filled(size_t n, uint8_t first) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// A CAPI struct argument in the escaped long form.
Bytes LongStruct(const Bytes& contents) {
  Bytes s = {0xFF, static_cast<uint8_t>(contents.size()), static_cast<uint8_t>(contents.size() >> 8)};
  s.insert(s.end(), contents.begin(), contents.end());
  return s;
}

Bytes ShortStruct(const Bytes& contents) {
  Bytes s = {static_cast<uint8_t>(contents.size())};
  s.insert(s.end(), contents.begin(), contents.end());
  return s;
}

// Argument data that the table rows point into; they live as long as the test.
const Bytes kContents300 = Filled(300, 0x10);
const Bytes kStruct300 = LongStruct(kContents300);
const Bytes kShortAsLong = LongStruct({0xAA, 0xBB});
const Bytes kShortABC = ShortStruct({'a', 'b', 'c'});
const Bytes kBlock = {0x01, 0xF0, 0x12};
const Bytes kBlock65535 = Bytes(65535, 0x5A);
const Bytes kBlock65536 = Bytes(65536, 0x5A);

struct FormatCase {
  const char* name;
  const char* format;
  std::vector<CapiArg> args;
  std::optional<Bytes> expected;  // nullopt: the build must be refused
};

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

constexpr uint8_t kGuard = 0xCC;
constexpr size_t kGuardBytes = 16;

TEST(PackCapiParams, WritesTheTable) {
  for (const FormatCase& c : FormatCases()) {
    SCOPED_TRACE(c.name);
    const size_t counted = PackCapiParams(nullptr, c.format, c.args.data(), c.args.size());
    if (!c.expected) {
      EXPECT_EQ(counted, kCapiPackFailed);
      Bytes output(70000, kGuard);
      EXPECT_EQ(PackCapiParams(output.data(), c.format, c.args.data(), c.args.size()), kCapiPackFailed);
      continue;
    }
    const Bytes& expected = *c.expected;
    ASSERT_EQ(counted, expected.size());

    Bytes output(counted + kGuardBytes, kGuard);
    ASSERT_EQ(PackCapiParams(output.data(), c.format, c.args.data(), c.args.size()), counted);
    EXPECT_EQ(Bytes(output.begin(), output.begin() + counted), expected);
    EXPECT_EQ(Bytes(output.begin() + counted, output.end()), Bytes(kGuardBytes, kGuard));
  }
}

TEST(PackCapiParams, BoundedRefusesWhatDoesNotFit) {
  for (const FormatCase& c : FormatCases()) {
    if (!c.expected || c.expected->empty()) continue;
    SCOPED_TRACE(c.name);
    const size_t size = c.expected->size();

    Bytes exact(size + kGuardBytes, kGuard);
    EXPECT_EQ(PackCapiParamsBounded(exact.data(), size, c.format, c.args.data(), c.args.size()), size);
    EXPECT_EQ(Bytes(exact.begin(), exact.begin() + size), *c.expected);

    Bytes tight(size + kGuardBytes, kGuard);
    EXPECT_EQ(PackCapiParamsBounded(tight.data(), size - 1, c.format, c.args.data(), c.args.size()),
              kCapiPackFailed);
    EXPECT_EQ(Bytes(tight.begin() + size - 1, tight.end()), Bytes(kGuardBytes + 1, kGuard));

    EXPECT_EQ(PackCapiParamsBounded(nullptr, size - 1, c.format, c.args.data(), c.args.size()), kCapiPackFailed);
    EXPECT_EQ(PackCapiParamsBounded(nullptr, size, c.format, c.args.data(), c.args.size()), size);
  }
}

TEST(PackCapiParams, NestsStructsUpToTheLimit) {
  for (size_t depth : {size_t{1}, kCapiMaxStructDepth, kCapiMaxStructDepth + 1}) {
    SCOPED_TRACE(depth);
    const std::string format = std::string(depth, '(') + "b" + std::string(depth, ')') + "w";
    const CapiArg args[] = {0x42, 0x0807};
    const size_t counted = PackCapiParams(nullptr, format.c_str(), args, 2);
    Bytes output(depth + 3 + kGuardBytes, kGuard);
    const size_t written = PackCapiParams(output.data(), format.c_str(), args, 2);
    EXPECT_EQ(written, counted);
    if (depth > kCapiMaxStructDepth) {
      EXPECT_EQ(written, kCapiPackFailed);
      continue;
    }
    ASSERT_EQ(written, depth + 3);
    for (size_t level = 0; level < depth; ++level) EXPECT_EQ(output[level], depth - level) << level;
    EXPECT_EQ(output[depth], 0x42);
    EXPECT_EQ(output[depth + 1], 0x07);
    EXPECT_EQ(output[depth + 2], 0x08);
  }
}

TEST(PackCapiParams, ManySiblingStructsAtTheDepthLimit) {
  // Closed structs free their level again; only open ones count.
  std::string format;
  for (int i = 0; i < 100; ++i) format += std::string(kCapiMaxStructDepth, '(') + std::string(kCapiMaxStructDepth, ')');
  const size_t counted = PackCapiParams(nullptr, format.c_str(), nullptr, 0);
  ASSERT_EQ(counted, 100 * kCapiMaxStructDepth);
  Bytes output(counted);
  EXPECT_EQ(PackCapiParams(output.data(), format.c_str(), nullptr, 0), counted);
  EXPECT_EQ(output[kCapiMaxStructDepth - 1], 0);
  EXPECT_EQ(output[kCapiMaxStructDepth], kCapiMaxStructDepth - 1);
}

TEST(PackCapiParams, NullFormatBuildsNothing) {
  EXPECT_EQ(PackCapiParams(nullptr, nullptr, nullptr, 0), 0u);
}

TEST(PackCapi, ConvenienceFormTakesMixedArguments) {
  enum class Info : uint16_t { kIllegalCoding = 0x2007 };
  const uint8_t number[] = {2, 0x81, '5'};
  Bytes output(32, kGuard);
  const size_t n = PackCapi(output.data(), "dw(sS)b", 0x00010001u, Info::kIllegalCoding, number, "ab", true);
  const Bytes expected = {1, 0, 1, 0, 0x07, 0x20, 6, 2, 0x81, '5', 'a', 'b', 0, 1};
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(Bytes(output.begin(), output.begin() + n), expected);
  EXPECT_EQ(PackCapi(nullptr, "dw(sS)b", 0x00010001u, Info::kIllegalCoding, number, "ab", true), n);
  EXPECT_EQ(PackCapiBounded(output.data(), n - 1, "dw(sS)b", 0, 0, number, "ab", 0), kCapiPackFailed);
}

TEST(PackCapiStruct, WritesTheCountFirst) {
  Bytes output(8, kGuard);
  EXPECT_EQ(PackCapiStruct(output.data(), "b", 0x41), 1u);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 3), (Bytes{1, 0x41, kGuard}));

  EXPECT_EQ(PackCapiStruct(output.data(), "d", 0x01020304), 4u);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 6), (Bytes{4, 4, 3, 2, 1, kGuard}));

  EXPECT_EQ(PackCapiStruct(nullptr, "dw", 0, 0), 6u);
}

TEST(PackCapiStruct, RefusesContentsALengthByteCannotHold) {
  for (size_t length : {size_t{255}, size_t{300}}) {
    Bytes output(400, kGuard);
    EXPECT_EQ(PackCapiStruct(output.data(), "m", length, kBlock65535.data()), kCapiPackFailed);
    EXPECT_EQ(output, Bytes(400, kGuard));
  }
  Bytes output(256, kGuard);
  EXPECT_EQ(PackCapiStruct(output.data(), "m", 254, kBlock65535.data()), 254u);
  EXPECT_EQ(output[0], 254);
  EXPECT_EQ(output[255], kGuard);
}

TEST(BitReversal, MirrorsEveryByte) {
  EXPECT_EQ(ReverseBits(0x01), 0x80);
  EXPECT_EQ(ReverseBits(0xF0), 0x0F);
  EXPECT_EQ(ReverseBits(0x12), 0x48);
  EXPECT_EQ(ReverseBits(0xD5), 0xAB);
  for (unsigned b = 0; b < 256; ++b) {
    const uint8_t r = ReverseBits(static_cast<uint8_t>(b));
    EXPECT_EQ(ReverseBits(r), b);
    EXPECT_EQ(__builtin_popcount(r), __builtin_popcount(b));
    EXPECT_EQ((r >> 7) & 1, b & 1) << b;
  }
  uint8_t inPlace[] = {0x01, 0x02, 0xF0};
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
    EXPECT_EQ(MemCompare(c.a.data(), c.b.data(), c.a.size()), c.expected);
  }
  EXPECT_EQ(MemCompare(nullptr, nullptr, 0), 0);
}

TEST(ByteRoutines, FindCopySetAndText) {
  uint8_t bytes[] = {5, 0, 7, 0, 9};
  EXPECT_EQ(MemFind(bytes, 0, 5), bytes + 1);
  EXPECT_EQ(MemFind(bytes, 9, 5), bytes + 4);
  EXPECT_EQ(MemFind(bytes, 9, 4), nullptr);
  EXPECT_EQ(MemFind(static_cast<const uint8_t*>(nullptr), 1, 0), nullptr);

  uint8_t overlap[] = {1, 2, 3, 4, 5, 6};
  MemCopy(overlap + 2, overlap, 4);
  EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{1, 2, 1, 2, 3, 4}));
  MemCopy(overlap, overlap + 1, 5);
  EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{2, 1, 2, 3, 4, 4}));
  MemSet(overlap + 1, 0xEE, 3);
  EXPECT_EQ(Bytes(overlap, overlap + 6), (Bytes{2, 0xEE, 0xEE, 0xEE, 4, 4}));
  MemCopy(nullptr, nullptr, 0);
  MemSet(nullptr, 0, 0);

  EXPECT_EQ(StrLen("Anruf"), 5u);
  EXPECT_EQ(StrLen(""), 0u);
  EXPECT_EQ(StrLen(nullptr), 0u);
  char text[8];
  MemSet(text, 'x', sizeof text);
  StrCopy(text, "abc");
  EXPECT_EQ(std::string(text, 5), std::string("abc\0x", 5));
  StrCopy(text, nullptr);
  EXPECT_EQ(text[0], '\0');
}

}  // namespace
}  // namespace morvane
