/*
 * Turns bilevel pages into modified Huffman rows and SFF documents and back, with PBM files as the
 * form in which pages enter and leave. A row of pixels becomes run lengths in ChangesOf, codes in
 * PutMhRow and bytes in a BitWriter, which MakeSff wraps in records. ReadSff walks such records
 * and has ReadMhRow rebuild the pixels. The coder and decoder put the first bit in a byte's most
 * significant bit, SFF line data in the least significant, so both SFF functions pass code bytes
 * through Reversed. The parsers return a whole result or none.
 */
#include "tools/faxpages/faxpages.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace morvane::faxpages {

namespace {

// Mirrors the bits by swapping nibbles, then pairs, then neighbours: 0x01 becomes 0x10, 0x40 and
// at last 0x80. Applying it twice gives the byte back, so writing and reading share it.
uint8_t Reversed(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Low byte first; bits above the sixteenth are dropped, so 65536 is stored as 0.
void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// A PBM image may not claim more than a fax page can hold: the reader
// refuses a header that would make it allocate without bound.
constexpr size_t kMostRows = 65535;
// Rows are kept one byte per pixel: a document read back may not hold more
// than about a hundred fine pages, however few bytes its white-line
// records take.
constexpr size_t kMostDocumentRows = 262144;

}  // namespace

// A row that starts black yields 0 as its first position: {1, 1, 0} gives 0, 2, 3. An all-white
// row gives just its width.
std::vector<uint16_t> ChangesOf(const std::vector<uint8_t>& row) {
  std::vector<uint16_t> changes;
  uint8_t colour = 0;
  for (size_t x = 0; x < row.size(); ++x) {
    if (row[x] != colour) {
      changes.push_back(uint16_t(x));
      colour = row[x];
    }
  }
  changes.push_back(uint16_t(row.size()));
  return changes;
}

// Entry i of the make-up tables stands for (i + 1) * 64 pixels, so entry 39 is 2560. The loop
// stops below 2624 because one make-up code and one terminating code cover the rest: 5200 takes
// entry 39 twice, then entry 0 for 64 and terminating code 16. The terminating code is written
// even for a remainder of 0, since it is what ends the run.
void PutMhRun(BitWriter& w, uint32_t run, unsigned colour) {
  const T4Code* terminating = colour ? kT4BlackTerminating : kT4WhiteTerminating;
  const T4Code* makeup = colour ? kT4BlackMakeup : kT4WhiteMakeup;
  while (run >= 2560 + 64) {
    w.Put(makeup[39]);
    run -= 2560;
  }
  if (run >= 64) w.Put(makeup[run / 64 - 1]);
  w.Put(terminating[run % 64]);
}

void PutMhRow(BitWriter& w, const std::vector<uint8_t>& row) {
  uint32_t previous = 0;
  unsigned colour = 0;
  for (uint16_t change : ChangesOf(row)) {
    // The colours alternate strictly from white, so a row that starts black gets a white run of 0
    // first; leaving it out would swap the colours of the whole row.
    PutMhRun(w, change - previous, colour);
    previous = change;
    colour ^= 1;
    if (previous == row.size()) break;
  }
}

std::vector<uint8_t> MhLines(const Page& page) {
  BitWriter w;
  for (const auto& row : page.rows) {
    w.Put(0x0001, 16);
    PutMhRow(w, row);
    w.Align();
  }
  return w.Bytes();
}

std::optional<std::vector<uint8_t>> ReadMhRow(const uint8_t* code, size_t length, uint16_t width) {
  std::vector<uint8_t> row;
  size_t bit = 0;
  // Moves `bit` on only when the whole code matches, so after a failure the next candidate is
  // tried at the same place. A code that would run past the end of the data does not match.
  auto match = [&](const T4Code& c) {
    if (bit + c.length > length * 8) return false;
    for (unsigned i = 0; i < c.length; ++i) {
      const size_t at = bit + i;
      const unsigned b = (code[at / 8] >> (7 - at % 8)) & 1;
      if (b != ((c.bits >> (c.length - 1 - i)) & 1)) return false;
    }
    bit += c.length;
    return true;
  };
  unsigned colour = 0;
  while (row.size() < width) {
    const T4Code* terminating = colour ? kT4BlackTerminating : kT4WhiteTerminating;
    const T4Code* makeup = colour ? kT4BlackMakeup : kT4WhiteMakeup;
    // Any make-up codes, then one terminating code.
    for (bool more = true; more && row.size() <= width;) {
      more = false;
      for (int m = 0; m < 40 && !more; ++m) {
        if (match(makeup[m])) {
          row.insert(row.end(), size_t(m + 1) * 64, uint8_t(colour));
          more = true;
        }
      }
    }
    bool found = false;
    for (int t = 0; t < 64 && !found; ++t) {
      if (match(terminating[t])) {
        row.insert(row.end(), size_t(t), uint8_t(colour));
        found = true;
      }
    }
    // Each run must end in a terminating code, even after make-up codes, and may not reach past
    // the row's end.
    if (!found || row.size() > width) return std::nullopt;
    colour ^= 1;
  }
  if (row.size() != width) return std::nullopt;
  // Only zero padding may follow.
  for (size_t at = bit; at < length * 8; ++at) {
    if ((code[at / 8] >> (7 - at % 8)) & 1) return std::nullopt;
  }
  return row;
}

// ---------------------------------------------------------------------------
// PBM

std::optional<Page> ParsePbm(const std::vector<uint8_t>& file, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::optional<Page>();
  };
  size_t at = 0;
  // The next header field; comments run to the end of their line.
  auto token = [&]() {
    // A '#' starts a comment only between fields. The white space that ends a field is left
    // unread, which the step before the pixel data relies on.
    std::string t;
    while (at < file.size() && t.size() < 16) {
      if (file[at] == '#' && t.empty()) {
        while (at < file.size() && file[at] != '\n') ++at;
      } else if (std::isspace(file[at])) {
        if (!t.empty()) break;
        ++at;
      } else {
        t += char(file[at++]);
      }
    }
    return t;
  };
  auto number = [&](size_t* value) {
    const std::string t = token();
    // Nine digits at most keep the value within 32 bits. Longer numbers still arrive here with
    // more than nine, as a field is cut only at 16 characters.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::strtoul(t.c_str(), nullptr, 10);
    return true;
  };
  if (token() != "P4") return fail("not a PBM image (P4)");
  size_t width = 0, height = 0;
  if (!number(&width) || !number(&height)) return fail("no width and height in the PBM header");
  // A width of 0 would make the stride 0 and the division below invalid. A height of 0 passes and
  // gives a page without rows.
  if (width == 0 || width > 0xFFFF || height > kMostRows) return fail("PBM size out of range");
  ++at;  // the one white-space character before the bits
  const size_t stride = (width + 7) / 8;
  // The position can be one past the end when the header ends the file, so it is tested before the
  // unsigned subtraction. Dividing by the stride avoids a product that could overflow. Rows fill
  // whole bytes: 1729 pixels take 217.
  if (at > file.size() || (file.size() - at) / stride < height) return fail("the PBM image is cut short");
  Page page{uint16_t(width), {}};
  page.rows.reserve(height);
  for (size_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(width);
    for (size_t x = 0; x < width; ++x) row[x] = (file[at + y * stride + x / 8] >> (7 - x % 8)) & 1;
    page.rows.push_back(std::move(row));
  }
  return page;
}

std::optional<Page> ReadPbm(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  return ParsePbm(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), error);
}

bool WritePbm(const std::string& path, const Page& page) {
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << page.width << " " << page.rows.size() << "\n";
  for (const auto& row : page.rows) {
    std::vector<char> packed((page.width + 7) / 8, 0);
    // A row shorter than the page is filled up with white, a longer one is cut.
    for (size_t x = 0; x < page.width && x < row.size(); ++x) {
      if (row[x]) packed[x / 8] = char(packed[x / 8] | (0x80 >> (x % 8)));
    }
    out.write(packed.data(), std::streamsize(packed.size()));
  }
  // Closing flushes the buffer, so a failure at that point still shows in the result.
  out.close();
  return bool(out);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  return bool(out);
}

// ---------------------------------------------------------------------------
// SFF

bool IsFaxWidth(uint32_t width) { return width == 1728 || width == 2048 || width == 2432; }

std::vector<uint8_t> MakeSff(const std::vector<SffPage>& pages) {
  std::vector<uint8_t> out = {'S', 'f', 'f', 'f', 1, 0};
  PutLe16(out, 0);
  PutLe16(out, uint32_t(pages.size()));
  // Offset of the first page header, equal to the size of this document header; ReadSff starts its
  // walk from it.
  PutLe16(out, 20);
  out.insert(out.end(), 12 - 4, 0);  // last page and document end offsets
  for (const SffPage& p : pages) {
    out.insert(out.end(), {254, 16, uint8_t(p.fine), 0, 0, 0});
    PutLe16(out, p.width);
    PutLe16(out, uint32_t(p.rows.size()));
    out.insert(out.end(), 8, 0);
    for (const auto& row : p.rows) {
      BitWriter w;
      PutMhRow(w, row);
      w.Align();
      std::vector<uint8_t>& code = w.Bytes();
      // The length byte has room only up to 216, because ReadSff takes 217 to 253 as white lines,
      // 254 as a page header and 255 as a user record. Longer codes get a 0 and a 16-bit length.
      if (code.size() <= 216) {
        out.push_back(uint8_t(code.size()));
      } else {
        out.push_back(0);
        PutLe16(out, uint32_t(code.size()));
      }
      for (uint8_t b : code) out.push_back(Reversed(b));
    }
  }
  out.insert(out.end(), {254, 0});
  return out;
}

std::optional<std::vector<SffPage>> ReadSff(const std::vector<uint8_t>& d, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::optional<std::vector<SffPage>>();
  };
  if (d.size() < 20 || std::memcmp(d.data(), "Sfff", 4) != 0) return fail("no document header");
  size_t at = size_t(d[10] | d[11] << 8);
  std::vector<SffPage> pages;
  size_t rows = 0;
  while (at < d.size()) {
    const uint8_t record = d[at];
    if (record == 254) {
      if (at + 1 >= d.size()) return fail("cut page header");
      // A page header of length 0 ends the document; whatever follows is ignored.
      if (d[at + 1] == 0) return pages;
      if (at + 2 + d[at + 1] > d.size() || d[at + 1] < 16) return fail("bad page header");
      SffPage p;
      p.fine = d[at + 2] != 0;
      p.width = uint16_t(d[at + 6] | d[at + 7] << 8);
      if (!IsFaxWidth(p.width)) return fail("page width " + std::to_string(p.width));
      pages.push_back(p);
      // Steps by the stated length, so headers longer than 16 bytes are accepted. The row count in
      // the header is not used: the line records decide it.
      at += 2 + d[at + 1];
      continue;
    }
    if (pages.empty()) return fail("lines before a page header");
    SffPage& page = pages.back();
    if (record == 255) {
      if (at + 1 >= d.size()) return fail("cut user record");
      at += 2 + d[at + 1];
      continue;
    }
    // Records 217 to 253 stand for 1 to 37 white lines. The total runs over all pages and is
    // checked before the rows are made, since one byte can ask for 37 of them.
    rows += record >= 217 ? size_t(record - 216) : 1;
    if (page.rows.size() >= kMostRows || rows > kMostDocumentRows) return fail("too many lines");
    if (record >= 217) {
      for (int n = 0; n < record - 216; ++n) page.rows.emplace_back(page.width, 0);
      ++at;
      continue;
    }
    size_t length = record;
    ++at;
    if (record == 0) {
      if (at + 2 > d.size()) return fail("cut long line");
      length = size_t(d[at] | d[at + 1] << 8);
      at += 2;
    }
    if (at + length > d.size()) return fail("cut line");
    std::vector<uint8_t> code(d.begin() + ptrdiff_t(at), d.begin() + ptrdiff_t(at + length));
    for (uint8_t& b : code) b = Reversed(b);
    auto row = ReadMhRow(code.data(), code.size(), page.width);
    if (!row) return fail("line " + std::to_string(page.rows.size()) + " does not decode");
    page.rows.push_back(*row);
    at += length;
  }
  // Running out of data without the end record fails, even if the pages so far were complete.
  return fail("no end record");
}

bool WritePbmPages(const std::string& prefix, const std::vector<SffPage>& pages) {
  bool ok = true;
  for (size_t n = 0; n < pages.size(); ++n) {
    const Page page{pages[n].width, pages[n].rows};
    // WritePbm stands before `&& ok` so that the remaining pages are still written after one has
    // failed.
    ok = WritePbm(prefix + "-" + std::to_string(n + 1) + ".pbm", page) && ok;
  }
  return ok;
}

}  // namespace morvane::faxpages
