#include "tests/bchannel/faxb3_sff.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tests/bchannel/t4_page.h"

namespace morvane::faxb3test {

namespace {

uint8_t Reversed(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void PutLe16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

}  // namespace

std::vector<uint8_t> MakeSff(const std::vector<SffPage>& pages) {
  std::vector<uint8_t> out = {'S', 'f', 'f', 'f', 1, 0};
  PutLe16(out, 0);
  PutLe16(out, uint32_t(pages.size()));
  PutLe16(out, 20);
  out.insert(out.end(), 12 - 4, 0);  // last page and document end offsets
  for (const SffPage& p : pages) {
    out.insert(out.end(), {254, 16, uint8_t(p.fine), 0, 0, 0});
    PutLe16(out, p.width);
    PutLe16(out, uint32_t(p.rows.size()));
    out.insert(out.end(), 8, 0);
    for (const auto& row : p.rows) {
      testing_support::BitWriter w;
      testing_support::PutMhRow(w, row);
      w.Align();
      std::vector<uint8_t>& code = w.Bytes();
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
  while (at < d.size()) {
    const uint8_t record = d[at];
    if (record == 254) {
      if (at + 1 >= d.size()) return fail("cut page header");
      if (d[at + 1] == 0) return pages;
      if (at + 2 + d[at + 1] > d.size() || d[at + 1] < 16) return fail("bad page header");
      SffPage p;
      p.fine = d[at + 2] != 0;
      p.width = uint16_t(d[at + 6] | d[at + 7] << 8);
      pages.push_back(p);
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
    auto row = testing_support::ReadMhRow(code.data(), code.size(), page.width);
    if (!row) return fail("line " + std::to_string(page.rows.size()) + " does not decode");
    page.rows.push_back(*row);
    at += length;
  }
  return fail("no end record");
}

bool WritePbmPages(const std::string& prefix, const std::vector<SffPage>& pages) {
  bool ok = true;
  for (size_t n = 0; n < pages.size(); ++n) {
    const testing_support::Page page{pages[n].width, pages[n].rows};
    ok = testing_support::WritePbm(prefix + "-" + std::to_string(n + 1) + ".pbm", page) && ok;
  }
  return ok;
}

std::optional<SffPage> ReadPbmPage(const std::string& path) {
  std::vector<uint8_t> bytes = testing_support::ReadFile(path);
  // Drops the comment lines of the header, then reads it as any P4 file.
  std::string header;
  size_t at = 0;
  int fields = 0;
  while (at < bytes.size() && fields < 3) {
    if (bytes[at] == '#') {
      while (at < bytes.size() && bytes[at] != '\n') ++at;
      continue;
    }
    const bool space = std::isspace(bytes[at]) != 0;
    if (!space && (header.empty() || header.back() == ' ')) ++fields;
    header += space ? ' ' : char(bytes[at]);
    ++at;
  }
  while (at < bytes.size() && !std::isspace(bytes[at])) header += char(bytes[at++]);
  ++at;  // the one white-space byte before the bits
  unsigned width = 0, height = 0;
  char magic[3] = {};
  if (std::sscanf(header.c_str(), "%2s %u %u", magic, &width, &height) != 3 || std::string(magic) != "P4") return {};
  const size_t stride = (width + 7) / 8;
  if (width == 0 || width > 0xFFFF || at + stride * height > bytes.size()) return {};
  SffPage page{uint16_t(width), {}, false};
  for (size_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(width);
    for (size_t x = 0; x < width; ++x) row[x] = (bytes[at + y * stride + x / 8] >> (7 - x % 8)) & 1;
    page.rows.push_back(row);
  }
  return page;
}

SffPage TestPage(uint16_t width, size_t rows, uint32_t seed, bool fine) {
  const testing_support::Page dots = testing_support::RandomDots(width, rows, 3, seed);
  SffPage page{width, dots.rows, fine};
  for (size_t y = 0; y < rows; y += 17) std::fill(page.rows[y].begin(), page.rows[y].begin() + 200 + y % 300, 1);
  return page;
}

}  // namespace morvane::faxb3test

