// Writes the page coders' code tables as a C++ source file: the decoder
// trees for T.4 one-dimensional (MH), T.4 two-dimensional (MR) and T.6, and
// the encoder code lists, all from the code lists below (ITU-T T.4 tables
// 1-4 and the two-dimensional mode codes).
//
// Decoder layout: a node is two 32-bit entries, for the bit 0 and the bit 1
// read there; an entry is {next node << 16 | 255} inside a code, {symbol}
// at its end, or {254} for a bit that no code continues with. The T.4
// trees also know the EOL (eleven or more zeros, then a 1: fill zeros loop
// on the eleventh), and node 0 of the T.4 tables hunts for one. In T.6 an
// EOL is only the first half of the EOFB.
//
// Usage: t4tables_gen <output.cpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Code {
  int value;
  const char* bits;
};

const Code kWhiteTerminating[64] = {
    {0, "00110101"}, {1, "000111"},   {2, "0111"},     {3, "1000"},     {4, "1011"},     {5, "1100"},
    {6, "1110"},     {7, "1111"},     {8, "10011"},    {9, "10100"},    {10, "00111"},   {11, "01000"},
    {12, "001000"},  {13, "000011"},  {14, "110100"},  {15, "110101"},  {16, "101010"},  {17, "101011"},
    {18, "0100111"}, {19, "0001100"}, {20, "0001000"}, {21, "0010111"}, {22, "0000011"}, {23, "0000100"},
    {24, "0101000"}, {25, "0101011"}, {26, "0010011"}, {27, "0100100"}, {28, "0011000"}, {29, "00000010"},
    {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"}, {34, "00010011"},
    {35, "00010100"}, {36, "00010101"}, {37, "00010110"}, {38, "00010111"}, {39, "00101000"},
    {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"}, {44, "00101101"},
    {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"}, {49, "01010010"},
    {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"}, {54, "00100101"},
    {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"}, {59, "01001010"},
    {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
};

const Code kWhiteMakeup[27] = {
    {64, "11011"},      {128, "10010"},     {192, "010111"},    {256, "0110111"},   {320, "00110110"},
    {384, "00110111"},  {448, "01100100"},  {512, "01100101"},  {576, "01101000"},  {640, "01100111"},
    {704, "011001100"}, {768, "011001101"}, {832, "011010010"}, {896, "011010011"}, {960, "011010100"},
    {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"},
    {1280, "011011001"}, {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"},
    {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},    {1728, "010011011"},
};

const Code kBlackTerminating[64] = {
    {0, "0000110111"},    {1, "010"},           {2, "11"},            {3, "10"},
    {4, "011"},           {5, "0011"},          {6, "0010"},          {7, "00011"},
    {8, "000101"},        {9, "000100"},        {10, "0000100"},      {11, "0000101"},
    {12, "0000111"},      {13, "00000100"},     {14, "00000111"},     {15, "000011000"},
    {16, "0000010111"},   {17, "0000011000"},   {18, "0000001000"},   {19, "00001100111"},
    {20, "00001101000"},  {21, "00001101100"},  {22, "00000110111"},  {23, "00000101000"},
    {24, "00000010111"},  {25, "00000011000"},  {26, "000011001010"}, {27, "000011001011"},
    {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"},
    {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"},
    {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"},
    {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"},
    {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"},
    {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
};

const Code kBlackMakeup[27] = {
    {64, "0000001111"},     {128, "000011001000"},  {192, "000011001001"},  {256, "000001011011"},
    {320, "000000110011"},  {384, "000000110100"},  {448, "000000110101"},  {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Make-up codes from 1792 on, the same for both colours.
const Code kExtendedMakeup[13] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// Symbols (as the driver's t4tables.h names them).
constexpr int kSymEndOfBlock = 104;
constexpr int kSymEol = 105;
constexpr int kSymPass = 106;
constexpr int kSymHorizontal = 107;
constexpr int kSymVertical0 = 108;  // V0, VR1, VR2, VR3, VL1, VL2, VL3
constexpr int kSymInvalid = 254;
constexpr int kSymNone = 255;

const Code kModeCodes[9] = {
    {kSymPass, "0001"},          {kSymHorizontal, "001"},     {kSymVertical0 + 0, "1"},
    {kSymVertical0 + 1, "011"},  {kSymVertical0 + 2, "000011"}, {kSymVertical0 + 3, "0000011"},
    {kSymVertical0 + 4, "010"},  {kSymVertical0 + 5, "000010"}, {kSymVertical0 + 6, "0000010"},
};

const char* const kEol = "000000000001";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "t4tables_gen: %s\n", what.c_str());
  std::exit(1);
}

// Entries are {next << 16 | 255} or {symbol}; -1 marks a free slot until
// the table is closed.
class Trees {
 public:
  int NewNode() {
    const int node = int(entries_.size());
    entries_.push_back(-1);
    entries_.push_back(-1);
    return node;
  }

  // Follows (and makes) the path of `bits` from `root` and ends it in
  // `symbol`; a path that runs into another code is a fault of the lists.
  void Insert(int root, const std::string& bits, int symbol) {
    int node = root;
    for (size_t i = 0; i < bits.size(); ++i) {
      const int slot = node + (bits[i] - '0');
      const bool last = i + 1 == bits.size();
      if (last) {
        if (entries_[slot] != -1) Fail("code " + bits + " collides with another");
        entries_[slot] = symbol;
        return;
      }
      if (entries_[slot] == -1) {
        const int child = NewNode();
        entries_[slot] = (child << 16) | kSymNone;
      } else if ((entries_[slot] & 0xFFFF) != kSymNone) {
        Fail("code " + bits + " extends a shorter code");
      }
      node = entries_[slot] >> 16;
    }
  }

  // The node reached from `root` by `bits`.
  int Walk(int root, const std::string& bits) const {
    int node = root;
    for (char bit : bits) {
      const int entry = entries_[node + (bit - '0')];
      if (entry == -1 || (entry & 0xFFFF) != kSymNone) Fail("no path " + bits);
      node = entry >> 16;
    }
    return node;
  }

  void Set(int node, int bit, int next, int symbol) { entries_[node + bit] = (next << 16) | symbol; }

  // A 0 after eleven zeros is fill: stay.
  void LoopFill(int root) {
    const int node = Walk(root, "00000000000");
    if (entries_[node] != -1) Fail("fill node taken");
    Set(node, 0, node, kSymNone);
  }

  void Close() {
    for (int& e : entries_) {
      if (e == -1) e = kSymInvalid;
    }
    if (entries_.size() > 0xFFFF) Fail("table too large");
  }

  const std::vector<int>& Entries() const { return entries_; }

 private:
  std::vector<int> entries_;
};

void InsertRuns(Trees& t, int root, const Code* terminating, const Code* makeup) {
  for (int i = 0; i < 64; ++i) t.Insert(root, terminating[i].bits, terminating[i].value);
  for (int i = 0; i < 27; ++i) t.Insert(root, makeup[i].bits, 63 + makeup[i].value / 64);
  for (const Code& c : kExtendedMakeup) t.Insert(root, c.bits, 63 + c.value / 64);
}

struct Roots {
  int white = 0, black = 0, mode = 0, eol = 0;
};

// Node 0: eleven zeros or more, then a 1, is an EOL; a 1 before that
// starts the count again.
int EolHunter(Trees& t) {
  const int first = t.NewNode();
  int node = first;
  for (int zeros = 0; zeros < 11; ++zeros) {
    const int next = t.NewNode();
    t.Set(node, 0, next, kSymNone);
    t.Set(node, 1, first, kSymNone);
    node = next;
  }
  t.Set(node, 0, node, kSymNone);
  t.Set(node, 1, 0, kSymEol);
  return first;
}

Roots BuildT4(Trees& t, bool twoDimensional) {
  Roots r;
  r.eol = EolHunter(t);
  r.white = t.NewNode();
  r.black = t.NewNode();
  InsertRuns(t, r.white, kWhiteTerminating, kWhiteMakeup);
  InsertRuns(t, r.black, kBlackTerminating, kBlackMakeup);
  t.Insert(r.white, kEol, kSymEol);
  t.Insert(r.black, kEol, kSymEol);
  t.LoopFill(r.white);
  t.LoopFill(r.black);
  if (twoDimensional) {
    r.mode = t.NewNode();
    for (const Code& c : kModeCodes) t.Insert(r.mode, c.bits, c.value);
    t.Insert(r.mode, kEol, kSymEol);
    t.LoopFill(r.mode);
  } else {
    r.mode = r.white;
  }
  t.Close();
  return r;
}

Roots BuildT6(Trees& t) {
  Roots r;
  r.mode = t.NewNode();  // node 0: a T.6 page starts with a line
  r.white = t.NewNode();
  r.black = t.NewNode();
  InsertRuns(t, r.white, kWhiteTerminating, kWhiteMakeup);
  InsertRuns(t, r.black, kBlackTerminating, kBlackMakeup);
  for (const Code& c : kModeCodes) t.Insert(r.mode, c.bits, c.value);
  t.Insert(r.mode, std::string(kEol) + kEol, kSymEndOfBlock);
  r.eol = r.mode;
  t.Close();
  return r;
}

void WriteTable(FILE* out, const char* name, const char* coding, const Trees& t, const Roots& r) {
  const std::vector<int>& e = t.Entries();
  std::fprintf(out, "const uint32_t %sEntries[%zu] = {", name, e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    std::fprintf(out, "%s0x%08Xu,", i % 6 ? " " : "\n    ", unsigned(e[i]));
  }
  std::fprintf(out, "\n};\n\n");
  std::fprintf(out, "}  // namespace\n\nconst T4CodeTable %s = {%sEntries, %zu, %s, %d, %d, %d, %d};\n\nnamespace {\n\n",
               name, name, e.size(), coding, r.white, r.black, r.mode, r.eol);
}

unsigned Bits(const char* bits) {
  unsigned v = 0;
  for (const char* p = bits; *p; ++p) v = v << 1 | unsigned(*p - '0');
  return v;
}

void WriteCode(FILE* out, const char* bits) { std::fprintf(out, "{0x%04X, %zu}", Bits(bits), std::string(bits).size()); }

void WriteCodes(FILE* out, const char* name, const Code* codes, int n) {
  std::fprintf(out, "const T4Code %s[%d] = {", name, n);
  for (int i = 0; i < n; ++i) {
    std::fprintf(out, "%s", i % 6 ? " " : "\n    ");
    WriteCode(out, codes[i].bits);
    std::fprintf(out, ",");
  }
  std::fprintf(out, "\n};\n\n");
}

void WriteMakeup(FILE* out, const char* name, const Code* makeup) {
  std::vector<Code> all(makeup, makeup + 27);
  all.insert(all.end(), kExtendedMakeup, kExtendedMakeup + 13);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].value != int(i + 1) * 64) Fail("make-up list out of order");
  }
  WriteCodes(out, name, all.data(), int(all.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: t4tables_gen <output.cpp>\n");
    return 2;
  }
  for (int i = 0; i < 64; ++i) {
    if (kWhiteTerminating[i].value != i || kBlackTerminating[i].value != i) Fail("terminating list out of order");
  }
  Trees mh, mr, t6;
  const Roots rmh = BuildT4(mh, false);
  const Roots rmr = BuildT4(mr, true);
  const Roots rt6 = BuildT6(t6);
  if (rmh.eol != 0 || rmr.eol != 0 || rt6.mode != 0) Fail("node 0 misplaced");

  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "w");
  if (!out) Fail("cannot write " + tmp);
  std::fprintf(out, "// Generated by tools/t4tables/t4tables_gen.cpp; do not edit.\n");
  std::fprintf(out, "#include \"morvane/bchannel/t4tables.h\"\n\nnamespace morvane {\nnamespace {\n\n");
  WriteTable(out, "kT4CodeMH", "kCodingMH", mh, rmh);
  WriteTable(out, "kT4CodeMR", "kCodingMR", mr, rmr);
  WriteTable(out, "kT6Code", "kCodingT6", t6, rt6);
  std::fprintf(out, "}  // namespace\n\n");
  WriteCodes(out, "kT4WhiteTerminating", kWhiteTerminating, 64);
  WriteCodes(out, "kT4BlackTerminating", kBlackTerminating, 64);
  WriteMakeup(out, "kT4WhiteMakeup", kWhiteMakeup);
  WriteMakeup(out, "kT4BlackMakeup", kBlackMakeup);
  // By offset + 3: VL3, VL2, VL1, V0, VR1, VR2, VR3.
  const Code vertical[7] = {{-3, kModeCodes[8].bits}, {-2, kModeCodes[7].bits}, {-1, kModeCodes[6].bits},
                            {0, kModeCodes[2].bits},  {1, kModeCodes[3].bits},  {2, kModeCodes[4].bits},
                            {3, kModeCodes[5].bits}};
  WriteCodes(out, "kT4Vertical", vertical, 7);
  std::fprintf(out, "const T4Code kT4PassCode = ");
  WriteCode(out, kModeCodes[0].bits);
  std::fprintf(out, ";\nconst T4Code kT4HorizontalCode = ");
  WriteCode(out, kModeCodes[1].bits);
  std::fprintf(out, ";\n\n}  // namespace morvane\n");
  if (std::fclose(out) != 0) Fail("cannot write " + tmp);
  if (std::rename(tmp.c_str(), argv[1]) != 0) Fail("cannot rename to " + std::string(argv[1]));
  return 0;
}
