// ctest-labels: runtime mainroad
#include "morvane/orlune/xstring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/xstringpool.h"
#include "platform/pool.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using XStringTest = testing_support::ContainerHeapTest;
using UnicodeStringTest = testing_support::ContainerHeapTest;

std::string Text(const XString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// A CAPI struct of the given contents, short or long form.
std::vector<uint8_t> MakeStruct(const std::string& contents, bool longForm) {
  std::vector<uint8_t> s;
  if (longForm || contents.size() >= 255) {
    s = {0xFF, static_cast<uint8_t>(contents.size()), static_cast<uint8_t>(contents.size() >> 8)};
  } else {
    s = {static_cast<uint8_t>(contents.size())};
  }
  s.insert(s.end(), contents.begin(), contents.end());
  return s;
}

int16_t EmptyCount() { return XString::EmptyBuffer()->count; }

TEST_F(XStringTest, BufferIsALongFormCapiStructFromItsFifthByte) {
  XString s = XString::FromBytes("abc", 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.Buffer());
  const uint8_t expected[] = {1, 0, 3, 0, 0xFF, 3, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);
  EXPECT_EQ(s.Struct(), bytes + 4);

  // Even the empty string is a long-form struct of length 0.
  XString empty;
  const uint8_t emptyStruct[] = {0xFF, 0, 0};
  EXPECT_EQ(std::memcmp(empty.Struct(), emptyStruct, 3), 0);
  EXPECT_EQ(empty.Buffer()->capacity, 0);
}

TEST_F(XStringTest, FromStructReadsBothFormsAndSharesTheEmptyString) {
  const std::vector<uint8_t> longForm = {0xFF, 3, 0, 'x', 'y', 'z'};
  EXPECT_EQ(Text(XString::FromStruct(longForm.data())), "xyz");
  const std::vector<uint8_t> shortForm = {2, 'h', 'i'};
  EXPECT_EQ(Text(XString::FromStruct(shortForm.data())), "hi");

  const int16_t before = EmptyCount();
  const uint8_t emptyShort[] = {0};
  XString a = XString::FromStruct(emptyShort);
  EXPECT_EQ(a.Buffer(), XString::EmptyBuffer());
  EXPECT_EQ(EmptyCount(), before + 1);
  const uint8_t emptyLong[] = {0xFF, 0, 0};
  XString b = XString::FromStruct(emptyLong);
  XString c = XString::FromStruct(nullptr);
  EXPECT_EQ(b.Buffer(), XString::EmptyBuffer());
  EXPECT_EQ(c.Buffer(), XString::EmptyBuffer());
}

TEST_F(XStringTest, BoundedFromStructRefusesStructsThatRunPastTheirBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t available;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing available", {3, 'a', 'b', 'c'}, 0, ""},
      {"short form exact", {3, 'a', 'b', 'c'}, 4, "abc"},
      {"short form one byte short", {3, 'a', 'b', 'c'}, 3, ""},
      {"long form header cut", {0xFF, 3}, 2, ""},
      {"long form exact", {0xFF, 2, 0, 'o', 'k'}, 5, "ok"},
      {"long form claims 65535", {0xFF, 0xFF, 0xFF, 'x'}, 4, ""},
      {"empty long form", {0xFF, 0, 0}, 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(XString::FromStruct(c.bytes.data(), c.available)), c.expected) << c.name;
  }
}

TEST_F(XStringTest, EmptyStringCountNeverDrops) {
  const int16_t before = EmptyCount();
  {
    std::vector<XString> many(40000);  // more holders than a 16-bit count holds
    EXPECT_EQ(EmptyCount(), INT16_MAX);
    for (auto& s : many) s.AssignBytes("x", 1);
  }
  EXPECT_GE(EmptyCount(), 1);
  EXPECT_LE(EmptyCount(), before);
  // Still usable: it was never freed.
  XString s;
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.Struct()[0], 0xFF);
}

TEST_F(XStringTest, FullShareCountMakesACopyInsteadOfWrapping) {
  XString original = XString::FromBytes("shared", 6);
  {
    std::vector<XString> copies;
    copies.reserve(33000);
    for (int i = 0; i < 33000; ++i) copies.push_back(original);
    EXPECT_EQ(original.ShareCount(), INT16_MAX);
    EXPECT_NE(copies.back().Buffer(), original.Buffer());
    EXPECT_EQ(Text(copies.back()), "shared");
  }
  EXPECT_EQ(original.ShareCount(), 1);
}

// A text made again and again (a call record's "EUR") lives in one static
// buffer that no holder counts, frees or changes; every change works on a
// copy, and the same bytes from anywhere else are an ordinary string.
constinit XStringConstant g_eur("EUR");

TEST_F(XStringTest, ConstantsShareAStaticBufferThatChangesOnlyAsACopy) {
  const uint32_t heapBefore = LocalHeap.CurUse();
  XString eur = XString::Constant(g_eur);
  const XStringBuffer* shared = eur.Buffer();
  EXPECT_EQ(Text(eur), "EUR");
  EXPECT_EQ(eur.Struct()[0], 0xFF);
  EXPECT_EQ(eur.Struct()[1], 3);
  EXPECT_EQ(eur.Struct()[2], 0);
  EXPECT_EQ(eur.Data()[3], 0) << "a zero follows the text";
  EXPECT_EQ(XString::Constant(g_eur).Buffer(), shared);
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << "nothing allocated";
  EXPECT_TRUE(eur.IsShared());
  {
    std::vector<XString> many(40000, eur);  // more holders than a count holds
    EXPECT_EQ(many.back().Buffer(), shared);
    XString moved = std::move(many.front());
    moved = XString::Constant(g_eur);
    EXPECT_EQ(moved.Buffer(), shared);
  }
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore);

  struct Change {
    const char* name;
    void (*apply)(XString*);
    const char* expected;
  };
  const Change changes[] = {
      {"Append", [](XString* s) { ASSERT_TRUE(s->Append("O", 1)); }, "EURO"},
      {"GetWritable", [](XString* s) { *s->GetWritable(0) = 'X'; }, "XUR"},
      {"Format", [](XString* s) { ASSERT_TRUE(s->Format("m", 3, "USD")); }, "USD"},
      {"Format shorter", [](XString* s) { ASSERT_TRUE(s->Format("m", 1, "U")); }, "U"},
      {"AssignBytes", [](XString* s) { ASSERT_TRUE(s->AssignBytes("CHF", 3)); }, "CHF"},
      {"Clear", [](XString* s) { s->Clear(); }, ""},
  };
  for (const Change& change : changes) {
    XString changed = XString::Constant(g_eur);
    change.apply(&changed);
    EXPECT_EQ(Text(changed), change.expected) << change.name;
    EXPECT_NE(changed.Buffer(), shared) << change.name;
    EXPECT_EQ(Text(eur), "EUR") << change.name;
    EXPECT_EQ(Text(XString::Constant(g_eur)), "EUR") << change.name;
  }
  // The same bytes made any other way are an ordinary, counted string.
  XString bytes = XString::FromBytes("EUR", 3);
  EXPECT_NE(bytes.Buffer(), shared);
  EXPECT_EQ(bytes.ShareCount(), 1);
  EXPECT_TRUE(bytes == eur);
  EXPECT_GT(LocalHeap.CurUse(), heapBefore);
}

// A move hands the source's buffer over as it is and leaves the source
// empty; the target's old buffer is let go (freed when it had no other
// holder), and the empty buffer's count ends exact whichever side was empty.
TEST_F(XStringTest, MoveAssignmentHandsTheBufferOverAndLetsTheOldOneGo) {
  enum Kind { kEmpty, kAllocated, kShared, kConstant };
  const Kind kinds[] = {kEmpty, kAllocated, kShared, kConstant};
  const char* const names[] = {"empty", "allocated", "shared", "constant"};
  auto make = [](Kind kind, const char* text) {
    return kind == kEmpty ? XString() : kind == kConstant ? XString::Constant(g_eur) : XString::FromBytes(text, 3);
  };
  const uint32_t heapBefore = LocalHeap.CurUse();
  for (Kind targetKind : kinds) {
    for (Kind sourceKind : kinds) {
      const std::string name = std::string(names[targetKind]) + " <- " + names[sourceKind];
      {
        XString target = make(targetKind, "old");
        XString keptCopy = targetKind == kShared ? target : XString();
        XString source = make(sourceKind, "new");
        const XStringBuffer* moving = source.Buffer();
        const std::string text = Text(source);
        const int16_t emptyBefore = EmptyCount();
        target = std::move(source);
        EXPECT_EQ(target.Buffer(), moving) << name;
        EXPECT_EQ(Text(target), text) << name;
        EXPECT_TRUE(source.IsEmpty()) << name;  // NOLINT(bugprone-use-after-move): the promise tested
        // The source now holds the empty buffer; the target let it go when it held it.
        EXPECT_EQ(EmptyCount(), emptyBefore + (targetKind == kEmpty ? 0 : 1)) << name;
        if (targetKind == kShared) {
          EXPECT_EQ(Text(keptCopy), "old") << name;
          EXPECT_EQ(keptCopy.ShareCount(), 1) << name;
        }
      }
      EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << name;
    }
    // Moved onto itself, a string keeps what it holds.
    XString self = make(targetKind, "own");
    const XStringBuffer* held = self.Buffer();
    const int16_t emptyBefore = EmptyCount();
    XString& alias = self;
    self = std::move(alias);
    EXPECT_EQ(self.Buffer(), held) << names[targetKind];
    EXPECT_EQ(EmptyCount(), emptyBefore) << names[targetKind];
  }
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore);
}

TEST_F(XStringTest, LeftAndRightCountFromEitherEnd) {
  const XString six = XString::FromBytes("abcdef", 6);
  struct Case {
    int n;
    const char* left;
    const char* right;
  };
  const Case cases[] = {
      {0, "", ""},      {2, "ab", "ef"},   {6, "abcdef", "abcdef"}, {10, "abcdef", "abcdef"},
      {-2, "abcd", "cdef"}, {-5, "a", "f"}, {-6, "", ""},           {-7, "", ""},
      {INT_MIN, "", ""}, {INT_MAX, "abcdef", "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(six.Left(c.n)), c.left) << "Left(" << c.n << ")";
    EXPECT_EQ(Text(six.Right(c.n)), c.right) << "Right(" << c.n << ")";
  }
  EXPECT_EQ(Text(six), "abcdef");
}

TEST_F(XStringTest, AppendWritesInPlaceOnlyIntoAnUnsharedBufferWithRoom) {
  XString s = XString::FromBytes("0123456789", 10);
  ASSERT_TRUE(s.Format("m", 3, "abc"));  // reuses the 10-byte buffer
  const XStringBuffer* buffer = s.Buffer();
  EXPECT_EQ(buffer->capacity, 10);
  ASSERT_TRUE(s.Append("defg", 4));
  EXPECT_EQ(s.Buffer(), buffer);
  EXPECT_EQ(Text(s), "abcdefg");

  XString other = s;  // shared now: the next append must not touch other
  ASSERT_TRUE(s.Append("h", 1));
  EXPECT_NE(s.Buffer(), buffer);
  EXPECT_EQ(s.Buffer()->capacity, 8);  // exactly the new length
  EXPECT_EQ(Text(s), "abcdefgh");
  EXPECT_EQ(Text(other), "abcdefg");
  EXPECT_EQ(other.ShareCount(), 1);
}

TEST_F(XStringTest, ClearDropsOnlyItsOwnHoldOnTheBuffer) {
  XString s = XString::FromBytes("abc", 3);
  XString other = s;
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.Buffer(), XString::EmptyBuffer());
  EXPECT_EQ(Text(other), "abc");
  EXPECT_EQ(other.ShareCount(), 1);
  other.Clear();  // the last holder frees it (the leak check would see it otherwise)
  s.Clear();      // clearing the empty string leaves it empty
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(other.IsEmpty());
}

TEST_F(XStringTest, LengthAboveSixteenBitsIsRefusedAndLeavesTheStringUnchanged) {
  std::vector<uint8_t> big(XString::kMaxLength, 'z');
  XString full = XString::FromBytes(big.data(), big.size());
  EXPECT_EQ(full.Length(), XString::kMaxLength);
  EXPECT_EQ(full.CharAt(XString::kMaxLength - 1), 'z');

  EXPECT_FALSE(full.Append("!", 1));
  EXPECT_EQ(full.Length(), XString::kMaxLength);
  EXPECT_FALSE(full.Format("mb", big.size(), big.data(), 1));
  EXPECT_EQ(full.Length(), XString::kMaxLength);

  big.push_back('z');
  EXPECT_TRUE(XString::FromBytes(big.data(), big.size()).IsEmpty());
  EXPECT_TRUE(XString::ConcatChar(full, '!').IsEmpty());
  EXPECT_TRUE(XString::Concat(full, full).IsEmpty());
  XString small = XString::FromBytes("keep", 4);
  EXPECT_FALSE(small.AssignBytes(big.data(), big.size()));
  EXPECT_EQ(Text(small), "keep");
}

TEST_F(XStringTest, ConcatenationsShareOnlyWhenTheStructIsEmpty) {
  const XString a = XString::FromBytes("ab", 2);
  const XString b = XString::FromBytes("cd", 2);
  const auto s = MakeStruct("xy", false);
  const uint8_t empty[] = {0};

  EXPECT_EQ(Text(XString::Concat(a, b)), "abcd");
  EXPECT_EQ(Text(XString::ConcatStruct(a, s.data())), "abxy");
  EXPECT_EQ(Text(XString::StructConcat(s.data(), b)), "xycd");
  EXPECT_EQ(Text(XString::ConcatChar(a, 0)), std::string("ab\0", 3));
  EXPECT_EQ(XString::ConcatStruct(a, empty).Buffer(), a.Buffer());
  EXPECT_EQ(XString::StructConcat(nullptr, b).Buffer(), b.Buffer());

  // Concat of two empty strings still builds a buffer of its own.
  const XString none;
  const XString both = XString::Concat(none, none);
  EXPECT_NE(both.Buffer(), XString::EmptyBuffer());
  EXPECT_TRUE(both.IsEmpty());
}

// ConcatAll gives what appending the parts one by one to an empty string
// gives, long parts left out included; one non-empty part is shared.
TEST_F(XStringTest, ConcatAllMatchesAppendingThePartsOneByOne) {
  const XString none;
  const XString ab = XString::FromBytes("ab", 2);
  const XString c = XString::FromBytes("c", 1);
  const std::string longText(40000, 'L');
  const XString big = XString::FromBytes(longText.data(), longText.size());
  const XString other = XString::FromBytes(std::string(30000, 'O').data(), 30000);
  const XString rest = XString::FromBytes(std::string(25535, 'R').data(), 25535);
  const std::vector<std::vector<XString>> cases = {
      {},
      {none, none},
      {ab},
      {none, ab, none, c},
      {ab, none, c, ab},
      {big, other, c},           // the second would pass the limit: left out
      {big, other, rest},        // the last fills it exactly
      {big, other, rest, c},     // full: the last is left out too
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<XString>& parts = cases[i];
    XString appended;
    for (const XString& part : parts) appended.Append(part.Data(), part.Length());
    XString joined;
    switch (parts.size()) {
      case 0: joined = XString::ConcatAll({}); break;
      case 1: joined = XString::ConcatAll({parts[0]}); break;
      case 2: joined = XString::ConcatAll({parts[0], parts[1]}); break;
      case 3: joined = XString::ConcatAll({parts[0], parts[1], parts[2]}); break;
      default: joined = XString::ConcatAll({parts[0], parts[1], parts[2], parts[3]}); break;
    }
    EXPECT_EQ(Text(joined), Text(appended)) << "case " << i;
  }
  EXPECT_EQ(XString::ConcatAll({none, ab, none}).Buffer(), ab.Buffer());
  EXPECT_EQ(XString::ConcatAll({none, none}).Buffer(), XString::EmptyBuffer());
}

TEST_F(XStringTest, EqualsComparesBuffersThenBytes) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
      {"abc", "ab", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    XString a = XString::FromBytes(c.a.data(), c.a.size());
    XString b = XString::FromBytes(c.b.data(), c.b.size());
    EXPECT_EQ(a.Equals(b), c.equal) << c.a << " / " << c.b;
  }
}

TEST_F(XStringTest, GetWritableUnsharesAndPointsPastTheEndAtScratch) {
  XString s = XString::FromBytes("abc", 3);
  XString other = s;
  *s.GetWritable(1) = 'X';
  EXPECT_EQ(Text(s), "aXc");
  EXPECT_EQ(Text(other), "abc");
  EXPECT_EQ(s.Buffer()->capacity, 3);

  *s.GetWritable(3) = 'Q';
  *s.GetWritable(1000) = 'Q';
  EXPECT_EQ(Text(s), "aXc");
  EXPECT_EQ(s.CharAt(3), 0);
  EXPECT_EQ(s.CharAt(1000), 0);
  XString empty;
  *empty.GetWritable(0) = 'Q';
  EXPECT_TRUE(empty.IsEmpty());
}

TEST_F(XStringTest, FormatBuildsWithTheCapiFormat) {
  XString s;
  const auto inner = MakeStruct("hi", false);
  ASSERT_TRUE(s.Format("bw(s)", 1, 0x0302, inner.data()));
  const uint8_t expected[] = {1, 2, 3, 3, 2, 'h', 'i'};
  ASSERT_EQ(s.Length(), sizeof(expected));
  EXPECT_EQ(std::memcmp(s.Data(), expected, sizeof(expected)), 0);

  // A shared buffer is never written: the other holder keeps its text.
  XString other = s;
  ASSERT_TRUE(s.Format("b", 9));
  EXPECT_EQ(other.Length(), sizeof(expected));
  EXPECT_EQ(Text(s), "\x09");

  // A format that cannot be built leaves the string as it was.
  EXPECT_FALSE(s.Format("m", 5, nullptr));
  EXPECT_EQ(Text(s), "\x09");

  // Formatting from the string's own text reads it before overwriting it.
  XString self = XString::FromBytes("abcdef", 6);
  ASSERT_TRUE(self.Format("mm", 3, self.Data() + 3, 3, self.Data()));
  EXPECT_EQ(Text(self), "defabc");
}

// Short strings live in nodes of a pool, long ones in heap blocks: either
// way an allocation that fails leaves every string as it was. The pool
// fails when the block it needs next cannot be had from system memory.
TEST_F(XStringTest, FailedAllocationKeepsTheOldString) {
  const std::string longOld(60, 'o'), longNew(60, 'n');
  struct Case {
    const char* what;
    std::string old;
    std::string added;
  };
  const Case cases[] = {{"pool buffers", "old", "new"}, {"heap buffers", longOld, longNew}};
  for (const Case& c : cases) {
    const bool pooled = c.old.size() < 40;
    XString s = XString::FromBytes(c.old.data(), c.old.size());
    XString shared = s;
    // The pool's block is used up, so that its next node needs a new one.
    std::vector<XString> filling;
    while (pooled && XStringBuffersInPool() % NodePool::kNodesPerBlock != 0) filling.push_back(XString::FromBytes("f", 1));
    std::vector<void*> taken = pooled ? std::vector<void*>{} : ExhaustHeap();
    auto starve = [pooled] {
      if (pooled) platform::InjectPoolFailure(0, platform::PoolTag("HLVD"));
    };
    const std::string both = c.added + c.added;
    starve();
    EXPECT_FALSE(s.Append(c.added.data(), c.added.size())) << c.what;
    starve();
    EXPECT_FALSE(s.AssignBytes(both.data(), both.size())) << c.what;
    starve();
    EXPECT_FALSE(s.Format("m", unsigned(both.size()), both.c_str())) << c.what;
    EXPECT_EQ(Text(s), c.old) << c.what;
    starve();
    EXPECT_TRUE(XString::FromBytes(c.added.data(), c.added.size()).IsEmpty()) << c.what;
    starve();
    EXPECT_TRUE(XString::Concat(s, s).IsEmpty()) << c.what;
    starve();
    *s.GetWritable(0) = 'X';  // cannot unshare: the write goes to scratch
    EXPECT_EQ(Text(shared), c.old) << c.what;
    platform::InjectPoolFailure(-1);
    Refill(&taken);
  }
}

// Buffers for up to 40 bytes of text are pool nodes, longer ones heap
// blocks; both count in the heap's use while they live (a leak check sees
// either), both hold their text with the zero byte behind it, and both give
// everything back when the last holder goes.
TEST_F(XStringTest, ShortBuffersComeFromThePoolLongOnesFromTheHeap) {
  const struct {
    size_t length;
    bool pooled;
  } cases[] = {{1, true}, {40, true}, {41, false}, {300, false}};
  for (const auto& c : cases) {
    const uint32_t heapBefore = LocalHeap.CurUse();
    const size_t poolBefore = XStringBuffersInPool();
    std::string text(c.length, 'a');
    text.back() = 'z';
    {
      XString s = XString::FromBytes(text.data(), text.size());
      ASSERT_EQ(Text(s), text) << c.length;
      EXPECT_EQ(s.Data()[c.length], 0) << c.length;
      EXPECT_EQ(XStringBuffersInPool(), poolBefore + (c.pooled ? 1 : 0)) << c.length;
      EXPECT_GT(LocalHeap.CurUse(), heapBefore) << c.length;
      XString copy = s;
      *copy.GetWritable(c.length - 1) = 'y';  // the copy's own buffer comes the same way
      EXPECT_EQ(XStringBuffersInPool(), poolBefore + (c.pooled ? 2 : 0)) << c.length;
      EXPECT_EQ(Text(s), text) << c.length;
    }
    EXPECT_EQ(XStringBuffersInPool(), poolBefore) << c.length;
    EXPECT_EQ(LocalHeap.CurUse(), heapBefore) << c.length;
  }
}

// Random operation sequences against std::string: every holder must keep
// its own text whatever happens to the strings it shares a buffer with, and
// every buffer's count must equal the number of its holders.
TEST_F(XStringTest, CopyOnWriteMatchesStdStringOnRandomOperations) {
  constexpr int kStrings = 6;
  std::vector<XString> strings(kStrings);
  std::vector<std::string> models(kStrings);
  std::mt19937 rng(20240611);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto randomBytes = [&](size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(pick(256)));
    return bytes;
  };
  auto keptBytes = [](size_t length, int n) -> size_t {
    const long long total = static_cast<long long>(length);
    if (n >= 0) return static_cast<size_t>(std::min<long long>(n, total));
    const long long kept = total + n;
    return kept < 1 ? 0 : static_cast<size_t>(kept);
  };

  for (int step = 0; step < 6000; ++step) {
    const uint32_t i = pick(kStrings);
    const uint32_t j = pick(kStrings);
    XString& s = strings[i];
    std::string& m = models[i];
    const std::string other = models[j];
    const int len = static_cast<int>(m.size());
    switch (pick(13)) {
      case 0:
        s = strings[j];
        m = other;
        break;
      case 1: {
        const std::string bytes = randomBytes(pick(24));
        ASSERT_TRUE(s.Append(bytes.data(), bytes.size()));
        m += bytes;
        break;
      }
      case 2: {
        const std::string bytes = randomBytes(pick(300));
        const auto st = MakeStruct(bytes, pick(2) == 0);
        ASSERT_TRUE(s.AppendStruct(st.data()));
        m += bytes;
        break;
      }
      case 3: {
        const std::string bytes = randomBytes(pick(40));
        ASSERT_TRUE(s.AssignBytes(bytes.data(), bytes.size()));
        m = bytes;
        break;
      }
      case 4: {
        const size_t pos = pick(len + 3);
        const auto value = static_cast<uint8_t>(pick(256));
        *s.GetWritable(pos) = value;
        if (pos < m.size()) m[pos] = static_cast<char>(value);
        break;
      }
      case 5: {
        const int n = static_cast<int>(pick(2 * len + 7)) - len - 3;
        s = strings[j].Left(n);
        m = other.substr(0, keptBytes(other.size(), n));
        break;
      }
      case 6: {
        const int n = static_cast<int>(pick(2 * len + 7)) - len - 3;
        s = strings[j].Right(n);
        const size_t kept = keptBytes(other.size(), n);
        m = other.substr(other.size() - kept);
        break;
      }
      case 7: {
        const uint32_t k = pick(kStrings);
        const std::string third = models[k];
        s = XString::Concat(strings[j], strings[k]);
        m = other + third;
        break;
      }
      case 8: {
        const auto byte = static_cast<char>(pick(256));
        s = XString::ConcatChar(strings[j], static_cast<uint8_t>(byte));
        m = other + byte;
        break;
      }
      case 9: {
        const std::string bytes = randomBytes(pick(3) == 0 ? 0 : pick(20));
        const auto st = MakeStruct(bytes, pick(2) == 0);
        if (pick(2)) {
          s = XString::ConcatStruct(strings[j], st.data());
          m = other + bytes;
        } else {
          s = XString::StructConcat(st.data(), strings[j]);
          m = bytes + other;
        }
        break;
      }
      case 10: {
        // The source may be this very string.
        const uint32_t word = pick(0x10000);
        ASSERT_TRUE(s.Format("wm", word, strings[j].Length(), strings[j].Data()));
        m = std::string{static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)} + other;
        break;
      }
      case 11: {
        XString copy = s;
        const std::string bytes = randomBytes(1 + pick(8));
        ASSERT_TRUE(copy.Append(bytes.data(), bytes.size()));
        EXPECT_EQ(Text(copy), m + bytes);
        break;
      }
      case 12: {
        XString viaStruct = XString::FromStruct(strings[j].Struct());
        EXPECT_EQ(Text(viaStruct), other);
        EXPECT_EQ(viaStruct.Equals(strings[j]), true);
        ASSERT_TRUE(s.Append(s.Data(), s.Length()));  // from its own text
        m += m;
        break;
      }
    }
    if (m.size() > 2000) {
      s.AssignBytes(nullptr, 0);
      m.clear();
    }

    std::map<const XStringBuffer*, int> holders;
    for (int k = 0; k < kStrings; ++k) {
      const XString& x = strings[k];
      ASSERT_EQ(Text(x), models[k]) << "step " << step << " string " << k;
      ASSERT_EQ(x.CharAt(x.Length()), 0);
      ASSERT_GE(x.Buffer()->capacity, x.Length());
      ASSERT_EQ(x.Buffer()->text[x.Buffer()->capacity], 0);
      ASSERT_EQ(x.Struct()[0], 0xFF);
      ++holders[x.Buffer()];
    }
    for (const auto& [buffer, count] : holders) {
      if (buffer != XString::EmptyBuffer()) {
        ASSERT_EQ(buffer->count, count) << "step " << step;
      }
    }
    ASSERT_GE(EmptyCount(), 1);
  }
}

// ---------------------------------------------------------------------------

std::u16string Wide(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST_F(UnicodeStringTest, AnsiTextIsWidenedBySignExtension) {
  UnicodeString s;
  ASSERT_TRUE(s.AssignAnsi("A\xE4z"));
  EXPECT_EQ(s.Length, 6);
  EXPECT_EQ(s.MaximumLength, 8);
  EXPECT_EQ(Wide(s), (std::u16string{u'A', char16_t{0xFFE4}, u'z'}));
  EXPECT_EQ(s.Buffer[3], 0);

  // A shorter text reuses the buffer.
  char16_t* buffer = s.Buffer;
  ASSERT_TRUE(s.AssignAnsi("b"));
  EXPECT_EQ(s.Buffer, buffer);
  EXPECT_EQ(Wide(s), u"b");
  ASSERT_TRUE(s.AssignAnsi(nullptr));
  EXPECT_EQ(s.Length, 0);
}

TEST_F(UnicodeStringTest, InitAndAssign) {
  UnicodeString s;
  ASSERT_TRUE(s.Init(0));
  EXPECT_EQ(s.Buffer, nullptr);
  ASSERT_TRUE(s.Init(10));
  EXPECT_EQ(s.MaximumLength, 10);
  EXPECT_EQ(s.Length, 0);

  char16_t text[] = u"path\\key";
  const UNICODE_STRING source{16, 18, text};
  ASSERT_TRUE(s.Assign(source));  // grows to 16 + 2
  EXPECT_EQ(s.MaximumLength, 18);
  EXPECT_EQ(Wide(s), u"path\\key");
  EXPECT_EQ(s.Buffer[8], 0);
}

TEST_F(UnicodeStringTest, ConcatStopsAtTheSecondStringsLength) {
  UnicodeString a;
  ASSERT_TRUE(a.AssignAnsi("ab"));
  // No terminating zero inside b's length: only its counted characters.
  char16_t unterminated[] = {u'c', u'd', u'X', u'Y'};
  const UNICODE_STRING b{4, 4, unterminated};
  UnicodeString joined;
  ASSERT_TRUE(joined.Concat(a, b));
  EXPECT_EQ(Wide(joined), u"abcd");
  EXPECT_EQ(joined.MaximumLength, 4 + 4 + 2);
  EXPECT_EQ(joined.Buffer[4], 0);

  // A zero character inside the length ends the text.
  char16_t embedded[] = {u'e', 0, u'f'};
  const UNICODE_STRING c{6, 6, embedded};
  ASSERT_TRUE(joined.Concat(joined, c));
  EXPECT_EQ(Wide(joined), u"abcde");

  UnicodeString withAnsi;
  ASSERT_TRUE(withAnsi.ConcatAnsi(a, "\xFF!"));
  EXPECT_EQ(Wide(withAnsi), (std::u16string{u'a', u'b', char16_t{0xFFFF}, u'!'}));
  EXPECT_EQ(withAnsi.MaximumLength, 4 + 4 + 2);
}

TEST_F(UnicodeStringTest, TooLongOrOutOfMemoryLeavesTheStringUnchanged) {
  UnicodeString s;
  ASSERT_TRUE(s.AssignAnsi("keep"));
  const std::string longText(40000, 'x');  // needs 80,002 bytes
  EXPECT_FALSE(s.AssignAnsi(longText.c_str()));
  EXPECT_FALSE(s.ConcatAnsi(s, longText.c_str()));
  EXPECT_EQ(Wide(s), u"keep");

  auto taken = ExhaustHeap();
  EXPECT_FALSE(s.AssignAnsi("a longer text"));
  EXPECT_FALSE(s.Concat(s, s));
  EXPECT_EQ(Wide(s), u"keep");
  Refill(&taken);
}

}  // namespace
}  // namespace morvane
