// ctest-labels: platform
// The CapiFormat builder with a fuzz-chosen format and arguments. Arguments
// are made to match the letters that will read them (every pointer points
// into an exact-size buffer owned here with an honest length), some trailing
// ones are dropped to exercise the missing-argument rule. Results are checked
// against the builder's own promises (count = written, bounded refusal, short
// struct form) and, for shallow formats, against a plain recursive builder
// that recounts every struct's contents where it opens.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "morvane/core/capifmt.h"

using morvane::CapiArg;
using morvane::kCapiPackFailed;

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok) {
  if (!ok) std::abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Input that has run out reads as zeros, so every builder below still completes; a zero kind
  // byte, for instance, yields a null pointer.
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint64_t Quad() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{Byte()} << (8 * i);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Owns the argument data; a deque keeps earlier buffers in place.
class ArgumentBuilder {
 public:
  explicit ArgumentBuilder(Input& in) : in_(in) {}

  // Must be called in format order, since arguments are matched to letters by position alone. An
  // 'm' or 'M' adds two arguments, length then pointer; brackets, blanks and 'x' add none. Integer
  // letters get all 64 bits, so a 'b' has to cut its value down to the low octet.
  void AddFor(char letter) {
    switch (letter) {
      case 'b': case 'w': case 'd': case 'p': args_.emplace_back(in_.Quad()); break;
      case 's': args_.emplace_back(MakeStruct()); break;
      case 'S': args_.emplace_back(MakeText()); break;
      case 'm': case 'M': AddBlock(); break;
      default: break;
    }
  }

  std::vector<CapiArg>& Args() { return args_; }

 private:
  const void* MakeStruct() {
    const uint8_t kind = in_.Byte();
    if (kind % 5 == 0) return nullptr;
    // The long form may carry a length below 255, such as FF 0A 00 for ten octets, which the
    // builder has to rewrite with the one-octet header 0A.
    const bool longForm = kind & 0x80;
    // The modulus keeps a short length at 0 to 254, because 255 in the first octet would mark the
    // long form.
    const size_t length = longForm ? in_.Word() % 700 : in_.Byte() % 255;
    Bytes& s = Own(length + (longForm ? 3 : 1));
    s[0] = longForm ? 0xFF : static_cast<uint8_t>(length);
    if (longForm) {
      s[1] = static_cast<uint8_t>(length);
      s[2] = static_cast<uint8_t>(length >> 8);
    }
    for (size_t i = s.size() - length; i < s.size(); ++i) s[i] = in_.Byte();
    return s.data();
  }

  const void* MakeText() {
    const uint8_t kind = in_.Byte();
    if (kind % 7 == 0) return nullptr;
    const size_t length = kind % 40;
    Bytes& text = Own(length + 1);
    // Setting the low bit rules out a zero octet inside the text, so strlen finds exactly the
    // length chosen here.
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(in_.Byte() | 1);
    text[length] = 0;
    return text.data();
  }

  void AddBlock() {
    const uint8_t kind = in_.Byte();
    const size_t length = (kind & 0x80) ? in_.Word() : in_.Byte();
    args_.emplace_back(uint64_t{length});
    // A null pointer goes with whatever length was drawn: length 0 is still valid, any other must
    // make the build fail.
    if (kind % 11 == 0) {
      args_.emplace_back(nullptr);
      return;
    }
    Bytes& block = Own(length);
    // Only the first 64 octets come from the input; the rest stay zero, so a large block does not
    // use up the bytes later arguments need.
    for (size_t i = 0; i < length && i < 64; ++i) block[i] = in_.Byte();
    args_.emplace_back(block.data());
  }

  Bytes& Own(size_t n) { return buffers_.emplace_back(n); }

  Input& in_;
  std::deque<Bytes> buffers_;
  std::vector<CapiArg> args_;
};

// The builder as first described: at every '(' the contents are counted by a
// full recursive pass. Exponential in the nesting, so only shallow formats.
class ReferenceBuilder {
 public:
  ReferenceBuilder(const CapiArg* args, size_t count) : args_(args), count_(count) {}

  // Returns the count (and fills *out when given), or nullopt on failure.
  std::optional<size_t> Build(Bytes* out, const char* format, size_t argIndex, size_t depth) const {
    Bytes local;
    struct Open {
      size_t at, field;
    };
    std::vector<Open> open;
    for (const char* c = format; *c; ++c) {
      if (*c == '(') {
        if (depth + open.size() >= morvane::kCapiMaxStructDepth) return std::nullopt;
        auto contents = Build(nullptr, c + 1, argIndex, depth + open.size() + 1);
        if (!contents || *contents > 0xFFFF) return std::nullopt;
        // The header width must be settled before any content is appended, as the octets are not
        // moved afterwards: 254 octets of contents take one header octet, 255 take three.
        const size_t field = *contents < 255 ? 1 : 3;
        open.push_back({local.size(), field});
        local.resize(local.size() + field);
      } else if (*c == ')') {
        // In a counting pass this is the bracket that closes the struct being counted; at the top
        // level an unmatched ')' ends the format, and the letters behind it are ignored.
        if (open.empty()) break;
        Close(local, open.back().at, open.back().field);
        open.pop_back();
      } else if (!Letter(local, *c, argIndex)) {
        return std::nullopt;
      }
    }
    // Structs still open at the end of the format are closed there. "(b(w" gives an inner length
    // of 2 and an outer one of 4: the 'b', the inner header and the 'w'.
    for (; !open.empty(); open.pop_back()) Close(local, open.back().at, open.back().field);
    if (out) *out = local;
    return local.size();
  }

 private:
  static void Close(Bytes& b, size_t at, size_t field) {
    const size_t n = b.size() - at - field;
    if (field == 1) {
      b[at] = static_cast<uint8_t>(n);
    } else {
      b[at] = 0xFF;
      b[at + 1] = static_cast<uint8_t>(n);
      b[at + 2] = static_cast<uint8_t>(n >> 8);
    }
  }

  static int IntegerWidth(char c) {
    switch (c) {
      case 'b': return 1;
      case 'w': return 2;
      case 'd': return 4;
      case 'p': return 8;
      default: return 0;
    }
  }

  // A missing argument reads as a default-constructed CapiArg and leaves the index where it is.
  CapiArg Arg(size_t& index) const { return index < count_ ? args_[index++] : CapiArg(); }

  bool Letter(Bytes& b, char c, size_t& index) const {
    if (const int width = IntegerWidth(c)) {
      const uint64_t v = Arg(index).Bits();
      for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (c == 's') {
      const uint8_t* s = Arg(index).Pointer();
      size_t n = 0;
      const uint8_t* data = nullptr;
      if (s) {
        n = s[0] == 0xFF ? size_t(s[1] | s[2] << 8) : s[0];
        data = s + (s[0] == 0xFF ? 3 : 1);
      }
      if (n < 255) {
        b.push_back(static_cast<uint8_t>(n));
      } else {
        b.insert(b.end(), {0xFF, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
      }
      if (n) b.insert(b.end(), data, data + n);
    } else if (c == 'S') {
      const char* text = reinterpret_cast<const char*>(Arg(index).Pointer());
      if (text) b.insert(b.end(), text, text + std::strlen(text));
      b.push_back(0);
    } else if (c == 'm' || c == 'M') {
      const size_t n = static_cast<uint32_t>(Arg(index).Bits());
      // The length has to be fetched before the pointer, in the order AddBlock stored them.
      const uint8_t* data = Arg(index).Pointer();
      if (n && !data) return false;
      const size_t at = b.size();
      b.insert(b.end(), data, data + n);
      if (c == 'M') {
        for (size_t i = at; i < b.size(); ++i) b[i] = morvane::ReverseBits(b[i]);
      }
    }
    return true;
  }

  const CapiArg* args_;
  size_t count_;
};

// Stops at an unmatched ')' just as Build does, so brackets the builder never reaches do not
// count: "(b))((" has depth 1.
size_t MaxDepth(const std::string& format) {
  size_t depth = 0, max = 0;
  for (char c : format) {
    if (c == '(') max = std::max(max, ++depth);
    if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
  }
  return max;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "bwdpsSmM(()) x";
  Input in(data, size);
  const size_t formatLength = in.Byte() % 64;
  std::string format;
  for (size_t i = 0; i < formatLength; ++i) format += kAlphabet[in.Byte() % (sizeof kAlphabet - 1)];

  ArgumentBuilder builder(in);
  for (char c : format) builder.AddFor(c);
  std::vector<CapiArg>& args = builder.Args();
  // Up to three arguments are hidden by lowering the count only. This can split an 'm' pair,
  // leaving its length without its pointer.
  const size_t dropped = std::min<size_t>(in.Byte() % 4, args.size());
  const size_t argCount = args.size() - dropped;
  args.emplace_back();  // so that data() is valid even when empty

  const char* f = format.c_str();
  const size_t counted = morvane::PackCapiParams(nullptr, f, args.data(), argCount);
  std::optional<Bytes> reference;
  // Deeper formats skip the reference, whose cost grows exponentially, and get only the
  // consistency checks below.
  if (MaxDepth(format) <= 6) {
    Bytes out;
    if (ReferenceBuilder(args.data(), argCount).Build(&out, f, 0, 0)) reference = out;
    Check(reference ? counted == reference->size() : counted == kCapiPackFailed);
  }
  if (counted == kCapiPackFailed) return 0;

  // The buffer has exactly the counted size, so a write pass producing more than the count pass
  // promised would overrun it.
  Bytes output(counted);
  Check(morvane::PackCapiParams(output.data(), f, args.data(), argCount) == counted);
  if (reference) Check(output == *reference);

  if (counted > 0) {
    Bytes tight(counted - 1);
    Check(morvane::PackCapiParamsBounded(tight.data(), tight.size(), f, args.data(), argCount) == kCapiPackFailed);
  }

  // The struct form has a single length octet, so contents of 255 or more are refused. The result
  // leaves that octet out: 254 is returned for a buffer of 255.
  const size_t inStruct = morvane::PackCapiStructV(nullptr, f, args.data(), argCount);
  Check(counted < 255 ? inStruct == counted : inStruct == kCapiPackFailed);
  if (counted < 255) {
    Bytes asStruct(counted + 1);
    Check(morvane::PackCapiStructV(asStruct.data(), f, args.data(), argCount) == counted);
    Check(asStruct[0] == counted && std::equal(output.begin(), output.end(), asStruct.begin() + 1));
  }
  return 0;
}
