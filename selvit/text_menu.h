// Selvit's text-menu framework: a header line (the driver's banner and the
// breadcrumb of chosen letters) at row 4, up to 16 lettered entries from row
// 6, and the prompt at row 22; single keys without echo, yes/no questions,
// bounded text and number input, value suffixes and table-driven choice
// menus. Every menu builds its entries anew on each pass, so the screen
// always shows the model as it is.
//
// All texts are UTF-8. Labels are German message ids, translated when shown.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "selvit/config_model.h"
#include "selvit/terminal.h"

namespace selvit {

// The translation of a German message id, as UTF-8.
std::string Tr(const char* id);
// printf for a translated format; at most 511 bytes.
std::string Format(const char* format, ...);
// A text of the model (8-bit, in the C library's character set) for the
// screen, and an entered text for the model.
std::string ToScreen(const std::string& text);
std::string FromScreen(const std::string& text);

// The screen rows of the layout.
inline constexpr int kHeaderRow = 4;
inline constexpr int kFirstEntryRow = 6;
inline constexpr int kPromptRow = 22;
// The most bytes a text of the configuration block can hold (its length byte).
inline constexpr size_t kMaxTextBytes = 255;

// One row of a choice table: the value, the mask the filtering menus test,
// and the label (a message id).
struct ChoiceRow {
  uint32_t value;
  uint32_t mask;
  const char* label;
};
using ChoiceTable = std::vector<ChoiceRow>;

// " [text]", or nothing for an empty text.
std::string ValueSuffix(const std::string& text);
// " [n]".
std::string NumberSuffix(long long n);
// " [label]" of the first row with the value, or nothing.
std::string ChoiceLabel(uint32_t value, const ChoiceTable& table);
// " [*]" when the values are equal.
std::string ChoiceMarker(uint32_t value, uint32_t rowValue);

// A menu of at most 16 entries, entry i answering to 'A' + i. A handler
// returns true to show the calling menu again, false to leave it.
class TextMenu {
 public:
  static constexpr size_t kMaxEntries = 16;
  using Handler = std::function<bool()>;

  // The entry's index, or -1 when the menu is full.
  int AddItem(Handler handler);
  bool CallItem(size_t index) const { return entries_[index](); }
  size_t Count() const { return entries_.size(); }

 private:
  std::vector<Handler> entries_;
};

// Sends the serialized model to the driver; the error text when it was not
// taken, empty when it was.
using ActivateFunction = std::function<std::string(ConfigModel&)>;
// The driver's banner for the header (opens and closes the device).
using BannerFunction = std::function<std::string()>;

class Console {
 public:
  Console(ConsoleIo& io, ConfigModel& model, BannerFunction banner, ActivateFunction activate);

  ConfigModel& Model() { return model_; }
  bool Running() const { return running_; }
  // Sets the modified flag: every change of the model goes through here.
  void Modified() { model_.modified = true; }
  ConsoleIo& Io() { return io_; }
  // Sends the model to the driver; the error text, empty when it was taken.
  std::string Activate() { return activate_(model_); }

  void ClearScreen();
  // Prints the text; its second and later lines start at column 0 of the
  // following rows. -1, -1 prints at the cursor.
  void PrintAt(int column, int row, std::string_view text);
  void DrawHeader();
  void DrawMenuItem(size_t index, const std::string& label, const std::string& suffix = {});
  bool RunMenu(const TextMenu& menu);
  bool AskYesNo(const std::string& question);
  // Line input at the prompt row starting from `text`; true on Enter (the
  // edited text stored), false on ESC (`text` unchanged). Mode 0 takes
  // digits only, mode 1 any character. Never more than 255 bytes.
  bool InputText(const std::string& prompt, std::string* text, int mode);
  // A number within [minimum, maximum]; -1 on ESC.
  long long InputNumber(const std::string& prompt, long long initial, long long minimum, long long maximum);

  // A choice menu: one screen with every row, the current one marked;
  // always true.
  bool ChoiceMenu(uint32_t* setting, const ChoiceTable& table);
  // The same for the rows `offer` accepts, each chosen through `choose`.
  bool FilteredChoiceMenu(uint32_t setting, const ChoiceTable& table,
                          const std::function<bool(const ChoiceRow&)>& offer,
                          const std::function<bool(uint32_t)>& choose);
  bool SetValue(uint32_t* setting, uint32_t value);
  // Digits-only input on a text of the model.
  bool EditText(std::string* text);
  // Waits for any key.
  void ReadAnyKey() { ReadKey(); }
  // Shows an error line at the prompt row and waits for a key.
  void ShowError(const std::string& text);

  // The screen loop of a menu: header, entries, RunMenu, while RunMenu
  // returns true. `build` adds the entries (AddEntry) of one pass.
  void ShowMenu(const std::function<void(TextMenu&)>& build);
  // Adds and draws one entry.
  void AddEntry(TextMenu& menu, const std::string& label, const std::string& suffix, TextMenu::Handler handler);

  // The breadcrumb, for the header.
  std::string Breadcrumb() const;
  void ResetBreadcrumb() { depth_ = 0; }

 private:
  Key ReadKey();
  void BlankPrompt();
  // The quit question and, with a modified model, the activation; false
  // when the user stays.
  bool Quit();

  ConsoleIo& io_;
  ConfigModel& model_;
  BannerFunction banner_;
  ActivateFunction activate_;
  bool running_ = true;
  int nextRow_ = kFirstEntryRow;
  int cursorRow_ = 0;
  static constexpr size_t kMaxDepth = 32;
  char breadcrumb_[kMaxDepth] = {};
  size_t depth_ = 0;
  std::string yesKeys_;
  std::string noKeys_;
};

}  // namespace selvit
