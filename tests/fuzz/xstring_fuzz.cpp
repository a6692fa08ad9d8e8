// ctest-labels: runtime
// Hostile bytes against XString: read as a CAPI struct with a bound, and run
// as a program of string operations checked against std::string.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvane/orlune/xstring.h"

namespace {

using morvane::XString;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Copies by length, so zero bytes inside a string take part in every comparison.
std::string Text(const XString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// A cursor over the input that never runs dry with an error: past the end Byte() gives 0 and
// Bytes() gives fewer bytes or none, so a truncated operation still completes. pos_ never exceeds
// size_, which keeps size_ - pos_ from wrapping.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to n bytes of the input as operation data.
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  const uint8_t* Here() const { return data_ + pos_; }
  size_t Left() const { return size_ - pos_; }
  void Skip(size_t n) { pos_ += std::min(n, Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The struct rule, written out independently of the code under test.
bool ExpectedStruct(const uint8_t* data, size_t size, std::string* contents) {
  if (size < 1) return false;
  size_t header = 1;
  size_t length = data[0];
  // 0xFF announces a 16-bit length, low byte first: FF 2C 01 means 300 bytes of contents behind a
  // header of 3, so 303 bytes must be there.
  if (data[0] == 0xFF) {
    if (size < 3) return false;
    header = 3;
    length = data[1] | (data[2] << 8);
  }
  if (header + length > size) return false;
  contents->assign(reinterpret_cast<const char*>(data + header), length);
  return true;
}

// Strings stay short, so that the driver heap (which does not grow) never
// runs out and every operation must succeed.
constexpr size_t kMaxModel = 1500;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string expected;
  const XString whole = XString::FromStruct(data, size);
  // A refused struct must read as an empty string, just like a valid one of length 0.
  Check(Text(whole) == (ExpectedStruct(data, size, &expected) ? expected : std::string()));

  constexpr int kStrings = 4;
  XString strings[kStrings];
  std::string models[kStrings];
  Reader in(data, size);
  while (in.More()) {
    const uint8_t op = in.Byte();
    // Bits 0-1 choose the target, bits 2-3 the source, the high nibble the operation: 0x46 sets
    // string 2 to a Left() of string 1.
    const int i = op & 3;
    const int j = (op >> 2) & 3;
    XString& s = strings[i];
    std::string& m = models[i];
    // A copy, because i and j may be equal and m changes while the source is still needed.
    const std::string other = models[j];
    switch (op >> 4) {
      case 0:
        s = strings[j];
        m = other;
        break;
      case 1: {
        const std::string bytes = in.Bytes(in.Byte() % 32);
        Check(s.Append(bytes.data(), bytes.size()));
        m += bytes;
        break;
      }
      case 2: {
        // A struct taken straight from the input, bounded by what is left.
        std::string contents;
        const bool valid = ExpectedStruct(in.Here(), in.Left(), &contents);
        XString read = XString::FromStruct(in.Here(), in.Left());
        Check(Text(read) == (valid ? contents : std::string()));
        // AppendStruct() gets no bound, so it is called only once ExpectedStruct() has shown that
        // the struct fits in what is left.
        if (valid && m.size() + contents.size() <= XString::kMaxLength) {
          Check(s.AppendStruct(in.Here()));
          m += contents;
          in.Skip(contents.size() + (in.Here()[0] == 0xFF ? 3 : 1));
        } else if (valid) {
          Check(!s.AppendStruct(in.Here()));  // too long: refused, unchanged
          // Only the first byte is passed over; the following ones are then run as operations.
          in.Skip(1);
        } else {
          in.Skip(1);
        }
        break;
      }
      case 3: {
        // The position may lie beyond the text (0 to 255); such a write must leave the text as it
        // was.
        const size_t pos = in.Byte();
        const uint8_t value = in.Byte();
        *s.GetWritable(pos) = value;
        if (pos < m.size()) m[pos] = static_cast<char>(value);
        break;
      }
      case 4:
      case 5: {
        // A negative count drops bytes from the far end: with 10 bytes and -3, kept is 7, so
        // Left() loses the last three and Right() the first three. At -10 or below nothing
        // remains.
        const int n = static_cast<int8_t>(in.Byte());
        const size_t total = other.size();
        size_t kept;
        if (n >= 0) {
          kept = std::min<size_t>(n, total);
        } else {
          const long long k = static_cast<long long>(total) + n;
          kept = k < 1 ? 0 : static_cast<size_t>(k);
        }
        if ((op >> 4) == 4) {
          s = strings[j].Left(n);
          m = other.substr(0, kept);
        } else {
          s = strings[j].Right(n);
          m = other.substr(total - kept);
        }
        break;
      }
      case 6: {
        const int k = in.Byte() & 3;
        const std::string third = models[k];
        s = XString::Concat(strings[j], strings[k]);
        m = other + third;
        break;
      }
      case 7: {
        const uint8_t byte = in.Byte();
        s = XString::ConcatChar(strings[j], byte);
        m = other + static_cast<char>(byte);
        break;
      }
      case 8: {
        const uint8_t word = in.Byte();
        Check(s.Format("bm", word, strings[j].Length(), strings[j].Data()));
        m = std::string(1, static_cast<char>(word)) + other;
        break;
      }
      case 9:
        Check(s.Equals(strings[j]) == (m == other));
        // Reading just behind the last byte must give 0.
        Check(s.CharAt(m.size()) == 0);
        break;
      default: {
        // Changing a copy must not show in the string it was made from, even if that is empty.
        XString copy = s;
        *copy.GetWritable(0) ^= 0x5A;
        Check(Text(s) == m);
        break;
      }
    }
    if (m.size() > kMaxModel) {
      Check(s.AssignBytes(nullptr, 0));
      m.clear();
    }
    // All four are compared, not just the target, so a write that leaks into another string
    // through shared storage is noticed.
    for (int k = 0; k < kStrings; ++k) {
      Check(Text(strings[k]) == models[k]);
      Check(strings[k].Struct()[0] == 0xFF);
    }
  }
  return 0;
}
