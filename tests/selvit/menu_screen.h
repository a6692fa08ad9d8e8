// The menus' console for tests: typed input goes through the real key
// decoder (a pause after each chunk, as a terminal's pauses between
// keystrokes), and the output lands on an 80 x 25 screen that understands the
// few sequences the menus write (cursor position, clear screen, clear line,
// backspace), so tests compare rows as a user would see them.
#pragma once
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "selvit/terminal.h"

namespace selvit_test {

class ScreenIo : public selvit::ConsoleIo {
 public:
  static constexpr int kColumns = 80;
  static constexpr int kRows = 25;

  ScreenIo() { Clear(); }

  // One chunk of input, decoded as one burst of bytes.
  void Type(std::string bytes) { chunks_.push_back(std::move(bytes)); }
  // Each character of `keys` as its own chunk (ASCII only).
  void Keys(std::string_view keys) {
    for (char c : keys) chunks_.emplace_back(1, c);
  }
  void Escape() { Type("\x1b"); }
  bool InputLeft() const { return !chunks_.empty() || !decoded_.empty(); }

  selvit::Key ReadKey() override {
    ++reads_;
    prompts_.push_back(Row(22));
    screens_.push_back(Screen());
    while (decoded_.empty() && !chunks_.empty()) {
      const std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      for (char c : chunk) {
        if (auto key = decoder_.Feed(uint8_t(c))) decoded_.push_back(*key);
      }
      if (auto key = decoder_.Pause()) decoded_.push_back(*key);
    }
    if (decoded_.empty()) return selvit::Key{selvit::Key::kEnd, {}};
    selvit::Key key = decoded_.front();
    decoded_.pop_front();
    return key;
  }

  void Write(std::string_view bytes) override {
    written_ += bytes.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7E)) ++end;
        if (end >= bytes.size()) return;
        Sequence(bytes.substr(i + 2, end - i - 2), bytes[end]);
        i = end;
      } else if (c == '\b') {
        if (column_ > 0) --column_;
      } else if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        ++row_;
      } else if ((uint8_t(c) & 0xC0) == 0x80) {
        if (column_ > 0 && InScreen(row_, column_ - 1)) cells_[row_][column_ - 1] += c;  // UTF-8 tail
      } else {
        if (InScreen(row_, column_)) cells_[row_][column_] = std::string(1, c);
        ++column_;
        if (column_ >= kColumns) {
          column_ = 0;
          ++row_;
        }
      }
    }
  }

  // A row without its trailing spaces.
  std::string Row(int row) const {
    std::string text;
    for (const std::string& cell : cells_[row]) text += cell;
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  // Every row joined by line ends, trailing empty rows dropped.
  std::string Screen() const {
    std::string text;
    int last = kRows - 1;
    while (last >= 0 && Row(last).empty()) --last;
    for (int r = 0; r <= last; ++r) text += Row(r) + "\n";
    return text;
  }
  // The entry rows 6 to 21, non-empty ones.
  std::vector<std::string> Entries() const {
    std::vector<std::string> rows;
    for (int r = 6; r < 22; ++r) {
      if (!Row(r).empty()) rows.push_back(Row(r));
    }
    return rows;
  }
  int CursorRow() const { return row_; }
  int CursorColumn() const { return column_; }
  int Reads() const { return reads_; }
  // The prompt row as it stood at each key read.
  const std::vector<std::string>& PromptsRead() const { return prompts_; }
  // The whole screen as it stood at each key read.
  const std::vector<std::string>& ScreensRead() const { return screens_; }
  int Clears() const { return clears_; }
  size_t Written() const { return written_; }

 private:
  static bool InScreen(int row, int column) { return row >= 0 && row < kRows && column >= 0 && column < kColumns; }
  void Clear() { cells_.assign(kRows, std::vector<std::string>(kColumns, " ")); }
  void Sequence(std::string_view parameters, char final) {
    if (final == 'H') {
      int row = 1, column = 1;
      const size_t semicolon = parameters.find(';');
      if (!parameters.empty()) row = std::stoi(std::string(parameters.substr(0, semicolon)));
      if (semicolon != std::string_view::npos) column = std::stoi(std::string(parameters.substr(semicolon + 1)));
      row_ = row - 1;
      column_ = column - 1;
    } else if (final == 'J' && parameters == "2") {
      Clear();
      ++clears_;
    } else if (final == 'K' && parameters == "2") {
      if (row_ >= 0 && row_ < kRows) cells_[row_].assign(kColumns, " ");
    }
  }

  std::deque<std::string> chunks_;
  std::deque<selvit::Key> decoded_;
  selvit::KeyDecoder decoder_;
  std::vector<std::vector<std::string>> cells_;
  int row_ = 0;
  int column_ = 0;
  int reads_ = 0;
  std::vector<std::string> prompts_;
  std::vector<std::string> screens_;
  int clears_ = 0;
  size_t written_ = 0;
};

}  // namespace selvit_test
