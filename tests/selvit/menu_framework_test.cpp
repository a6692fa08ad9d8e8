// ctest-labels: selvit-menu selvit
// Selvit's menu framework on an 80 x 25 test screen: the layout (header
// with breadcrumb at row 4, entries from row 6, prompt at row 22), the key
// loop (letters in either case, other keys ignored, ESC leaves, X asks),
// quitting with and without activation, a refused activation reported and
// the program kept running, yes/no answers, text input bounded to 255 bytes
// (pasted text and UTF-8 keys included), number input and its range, and
// the end of input, which leaves every menu without sending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selvit/text_menu.h"
#include "tests/selvit/menu_screen.h"

namespace selvit {
namespace {

using selvit_test::ScreenIo;

// Drives a console from queued keys and checks the test screen, the callback counters and the
// model afterwards. Input is queued in io_ before the call that reads it, because running out of
// keys counts as the end of input and stops the program. Make wires the console to the fixture's
// screen and model, and its two callbacks count banner and activation requests. Menu then draws a
// header and builds entries that append their letters to chosen_. These members live on when a
// test makes another console, so tests that loop over cases reset what they compare.
class MenuFramework : public ::testing::Test {
 protected:
  // Replaces the previous console, so a reference from an earlier call must not be used after this
  // one.
  Console& Make() {
    console_ = std::make_unique<Console>(
        io_, model_,
        [this] {
          ++banners_;
          return std::string("Morvane CAPI 2.0");
        },
        [this](ConfigModel& model) {
          ++activations_;
          // An empty string means the activation succeeded. A refusal returns before modified is
          // cleared, so the model still counts as changed.
          if (!refusal_.empty()) return refusal_;
          model.modified = false;
          return std::string();
        });
    return *console_;
  }
  // A menu of `count` entries whose handlers note their letter.
  TextMenu Menu(Console& c, size_t count, bool again = false) {
    c.DrawHeader();
    TextMenu menu;
    for (size_t i = 0; i < count; ++i) {
      // The handler captures i by value because it runs from RunMenu, long after this loop has
      // ended.
      c.AddEntry(menu, "Eintrag " + std::to_string(i), {}, [this, i, again] {
        chosen_.push_back(char('A' + i));
        return again;
      });
    }
    return menu;
  }

  // The console works on io_ and model_ by reference, so both are declared before console_ and are
  // destroyed after it.
  ScreenIo io_;
  ConfigModel model_;
  std::unique_ptr<Console> console_;
  int banners_ = 0;
  int activations_ = 0;
  std::string refusal_;
  std::string chosen_;
};

TEST_F(MenuFramework, LayoutHeaderEntriesAndPrompt) {
  Console& c = Make();
  TextMenu menu = Menu(c, 3);
  io_.Escape();
  EXPECT_FALSE(c.RunMenu(menu));
  EXPECT_EQ(io_.Row(4), "Morvane CAPI 2.0");
  EXPECT_EQ(io_.Entries(), (std::vector<std::string>{"    A - Eintrag 0", "    B - Eintrag 1", "    C - Eintrag 2"}));
  EXPECT_EQ(io_.Row(22), "A-C=Auswahl, ESCAPE=Zurück, X=Programm beenden:");
  EXPECT_EQ(io_.CursorRow(), 22);
  EXPECT_EQ(banners_, 1);  // the device is asked once per screen
}

TEST_F(MenuFramework, LettersInEitherCaseChooseOtherKeysAreIgnored) {
  struct Case {
    std::string typed;  // chunks separated by nothing: each key its own chunk
    std::string chosen;
  };
  // With three entries, d is the first letter out of range, while @ and [ are the characters just
  // before A and just after Z. All of them must be passed over until the c arrives.
  for (const Case& test : std::vector<Case>{{"a", "A"}, {"B", "B"}, {"c", "C"}, {"d1@[c", "C"}, {"\x7f\r b", "B"}}) {
    chosen_.clear();
    Console& c = Make();
    TextMenu menu = Menu(c, 3);
    io_.Keys(test.typed);
    c.RunMenu(menu);
    EXPECT_EQ(chosen_, test.chosen) << test.typed;
  }
}

TEST_F(MenuFramework, ArrowsAndFunctionKeysNeverLeaveAMenu) {
  Console& c = Make();
  TextMenu menu = Menu(c, 3);
  // Each sequence begins with the ESC byte, and the first four end in a letter from A to D. Read
  // byte by byte, the first one would either leave the menu or choose A, and chosen_ could not end
  // up as just B.
  for (const char* sequence : {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D", "\x1bOP", "\x1b[15~", "\x1b[1;5A"}) {
    io_.Type(sequence);
  }
  io_.Keys("b");
  EXPECT_FALSE(c.RunMenu(menu));
  EXPECT_EQ(chosen_, "B");
}

TEST_F(MenuFramework, TheBreadcrumbShowsTheOpenPath) {
  Console& c = Make();
  std::string header;
  c.DrawHeader();
  TextMenu outer;
  // This unused entry pushes the nested menu to letter B, so the two levels of the path show
  // different letters.
  c.AddEntry(outer, "x", {}, [] { return false; });
  c.AddEntry(outer, "y", {}, [&] {
    c.DrawHeader();
    TextMenu inner;
    c.AddEntry(inner, "z", {}, [&] {
      c.DrawHeader();
      // The header is read inside the innermost handler, while both menus are still open.
      header = io_.Row(4);
      return false;
    });
    return c.RunMenu(inner);
  });
  io_.Keys("ba");
  c.RunMenu(outer);
  EXPECT_EQ(header, "Morvane CAPI 2.0 [B.A]");
}

TEST_F(MenuFramework, AMenuTakesSixteenEntries) {
  TextMenu menu;
  // AddItem returns the index of the new entry, 0 to 15 here. The seventeenth gets -1 and leaves
  // the count at 16.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(menu.AddItem([] { return true; }), i);
  EXPECT_EQ(menu.AddItem([] { return true; }), -1);
  EXPECT_EQ(menu.Count(), 16u);
}

TEST_F(MenuFramework, QuittingAsksAndActivatesOnlyWhenTold) {
  struct Case {
    const char* name;
    bool modified;
    std::string keys;
    bool leaves;  // RunMenu returned false and the program stops
    int activations;
  };
  const std::vector<Case> cases = {
      {"X, N stays", false, "xn", false, 0},
      {"unchanged: X, J quits at once", false, "Xj", true, 0},
      {"changed: X, J, N quits without sending", true, "XjN", true, 0},
      {"changed: X, J, J sends", true, "xJJ", true, 1},
      {"ESC answers no", true, "X\x1b", false, 0},
      {"other keys are not answers", true, "Xq1Jn", true, 0},
  };
  for (const Case& test : cases) {
    activations_ = 0;
    model_.modified = test.modified;
    // A new screen also drops keys the previous case left unread.
    io_ = ScreenIo();
    Console& c = Make();
    TextMenu menu = Menu(c, 2);
    for (char k : test.keys) io_.Type(std::string(1, k));
    // Without this ESC the input would run out, which also stops the program, and a case that
    // stays could not be told from one that quits.
    if (!test.leaves) io_.Type("\x1b");  // then leave the menu
    EXPECT_FALSE(c.RunMenu(menu)) << test.name;
    // RunMenu returns false for a plain ESC as well as for quitting, so only Running() separates
    // the two.
    EXPECT_EQ(!c.Running(), test.leaves) << test.name;
    EXPECT_EQ(activations_, test.activations) << test.name;
    EXPECT_TRUE(chosen_.empty()) << test.name;
  }
}

TEST_F(MenuFramework, XAndNReturnToTheSamePromptWithoutRedrawing) {
  Console& c = Make();
  TextMenu menu = Menu(c, 4);
  // Counted after Menu has drawn the header, so only clears made by RunMenu would show.
  const int clears = io_.Clears();
  io_.Keys("x");
  io_.Keys("n");
  io_.Keys("d");
  c.RunMenu(menu);
  EXPECT_EQ(io_.Clears(), clears);
  EXPECT_EQ(io_.Row(22), "A-D=Auswahl, ESCAPE=Zurück, X=Programm beenden:");
  EXPECT_EQ(chosen_, "D");
}

TEST_F(MenuFramework, ARefusedActivationIsReportedAndTheProgramStays) {
  refusal_ = "Der Treiber hat die Konfiguration nicht übernommen.";
  model_.modified = true;
  Console& c = Make();
  TextMenu menu = Menu(c, 2);
  io_.Keys("xjj");
  io_.Keys(" ");  // the key that closes the error line
  io_.Escape();
  EXPECT_FALSE(c.RunMenu(menu));
  EXPECT_TRUE(c.Running());
  const std::vector<std::string>& prompts = io_.PromptsRead();
  ASSERT_GE(prompts.size(), 4u);
  // Prompts 0 to 2 are the menu, the quit question and the send question, read by x, j and j. The
  // refusal is the fourth, closed by the space.
  EXPECT_EQ(prompts[3], refusal_);
  EXPECT_TRUE(model_.modified);
  EXPECT_EQ(activations_, 1);
  // Quitting without sending is still possible.
  TextMenu again = Menu(c, 2);
  io_.Keys("xjn");
  EXPECT_FALSE(c.RunMenu(again));
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(activations_, 1);
}

TEST_F(MenuFramework, TheEndOfInputLeavesEveryMenuWithoutSending) {
  model_.modified = true;
  Console& c = Make();
  TextMenu menu = Menu(c, 2, true);
  EXPECT_FALSE(c.RunMenu(menu));
  EXPECT_FALSE(c.Running());
  EXPECT_EQ(activations_, 0);
  // Nothing is drawn any more and every menu returns at once.
  const size_t written = io_.Written();
  c.DrawHeader();
  c.DrawMenuItem(0, "x");
  EXPECT_FALSE(c.RunMenu(menu));
  EXPECT_EQ(io_.Written(), written);
}

TEST_F(MenuFramework, TheEndOfInputInsideAPromptKeepsTheText) {
  Console& c = Make();
  std::string text = "123";
  // No Enter follows, so the typed digits are dropped and the caller's text stays 123.
  io_.Type("45");
  EXPECT_FALSE(c.InputText("MSN", &text, 0));
  EXPECT_EQ(text, "123");
  EXPECT_FALSE(c.Running());
  // The failure value -1 lies outside the allowed 1 to 30, so it cannot be mistaken for an entered
  // number.
  EXPECT_EQ(c.InputNumber("N", 5, 1, 30), -1);
  EXPECT_FALSE(c.AskYesNo("?"));
}

TEST_F(MenuFramework, TextInput) {
  struct Case {
    const char* name;
    std::string start;
    int mode;
    std::vector<std::string> chunks;
    bool entered;
    std::string result;
  };
  const std::string paste(10000, '7');
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xbc";
    return s;
  }();
  // Each ü takes two bytes, so 255 bytes would cut the 128th in half. The text stops at 127
  // characters, which is 254 bytes.
  const std::string bounded127 = umlauts.substr(0, 254);
  const std::vector<Case> cases = {
      {"digits only in mode 0", "", 0, {"1a2B-3", "\r"}, true, "123"},
      {"any character in mode 1", "", 1, {"a b.\xc3\xa4", "\r"}, true, "a b.\xc3\xa4"},
      {"backspace on an empty text", "", 0, {"\x7f\b", "5", "\r"}, true, "5"},
      {"backspace removes a whole character", "x\xe2\x82\xac", 1, {"\x7f", "\r"}, true, "x"},
      {"starts from the current text", "12", 0, {"3", "\r"}, true, "123"},
      {"ESC keeps the text", "12", 0, {"3", "\x1b"}, false, "12"},
      {"arrows are not typed", "", 1, {"\x1b[D", "a", "\x1b[C", "\r"}, true, "a"},
      {"10,000 pasted characters keep 255 bytes", "", 1, {paste, "\r"}, true, paste.substr(0, 255)},
      {"10,000 pasted digits in mode 0", "", 0, {paste, "\r"}, true, paste.substr(0, 255)},
      {"UTF-8 keys are never cut", "", 1, {umlauts, "\r"}, true, bounded127},
      {"a text longer than 255 bytes is not taken as a start", std::string(300, '1'), 0, {"\r"}, true, ""},
  };
  for (const Case& test : cases) {
    io_ = ScreenIo();
    Console& c = Make();
    for (const std::string& chunk : test.chunks) io_.Type(chunk);
    std::string text = test.start;
    EXPECT_EQ(c.InputText("Eingabe", &text, test.mode), test.entered) << test.name;
    EXPECT_EQ(text, test.result) << test.name;
    // The prompt line never runs into the rows below it.
    EXPECT_EQ(io_.CursorRow(), 22) << test.name;
    EXPECT_TRUE(io_.Row(23).empty()) << test.name;
  }
}

TEST_F(MenuFramework, NumberInputAcceptsOnlyItsRange) {
  struct Case {
    const char* typed;
    long long result;  // after the typed text, "30" is always entered
    // Checked only as zero or more than zero, through the warning in row 23.
    int rejections;
  };
  // Every line starts from the initial value 7: "\x7f" clears it.
  const std::vector<Case> cases = {
      {"\x7f"
       "0",
       30, 1},
      {"\x7f"
       "31",
       30, 1},
      {"\x7f", 30, 1},
      {"\x7f"
       "123456789012345678901234567890",
       30, 1},
      {"\x7f"
       "30",
       30, 0},
      {"\x7f"
       "1",
       1, 0},
      {"", 7, 0},
  };
  for (const Case& test : cases) {
    io_ = ScreenIo();
    Console& c = Make();
    io_.Type(test.typed);
    io_.Type("\r");
    // The literal is split because a hex escape swallows every hex digit after it. One DEL removes
    // one character, so the retry must not start from the rejected text: 31 would become 3 and
    // then 330. Where the first entry is accepted, these keys stay unread.
    io_.Type(
        "\x7f"
        "30");
    io_.Type("\r");
    EXPECT_EQ(c.InputNumber("Anzahl", 7, 1, 30), test.result) << test.typed;
    // Read after the call has returned, so the warning must still stand once the retry with 30 is
    // accepted.
    const bool warned = io_.Row(23) == "Ungültige Eingabe, nur Werte zwischen 1 und 30 erlaubt!";
    EXPECT_EQ(warned, test.rejections > 0) << test.typed << "\n" << io_.Screen();
  }
  io_ = ScreenIo();
  Console& c = Make();
  io_.Escape();
  EXPECT_EQ(c.InputNumber("Anzahl", 7, 1, 30), -1);
}

TEST_F(MenuFramework, YesAndNoKeys) {
  Console& c = Make();
  io_.Keys("aj");
  EXPECT_TRUE(c.AskYesNo("Frage?"));
  EXPECT_EQ(io_.Row(22), "Frage?");
  io_.Keys("1N");
  EXPECT_FALSE(c.AskYesNo("Frage?"));
  io_.Keys("J");
  EXPECT_TRUE(c.AskYesNo("Frage?"));
  io_.Escape();
  EXPECT_FALSE(c.AskYesNo("Frage?"));
  // ESC answers no but keeps the program running, unlike the end of input.
  EXPECT_TRUE(c.Running());
}

TEST_F(MenuFramework, PrintedLinesAfterTheFirstStartAtColumnZero) {
  Console& c = Make();
  c.PrintAt(10, 3, "eins\nzwei\n\nvier");
  EXPECT_EQ(io_.Row(3), "          eins");
  EXPECT_EQ(io_.Row(4), "zwei");
  EXPECT_EQ(io_.Row(5), "");
  EXPECT_EQ(io_.Row(6), "vier");
}

TEST_F(MenuFramework, SuffixesAndChoiceMenus) {
  const ChoiceTable table = {{2, 0, "Zwei"}, {4, 0, "Vier"}};
  EXPECT_EQ(ValueSuffix(""), "");
  EXPECT_EQ(ValueSuffix("100"), " [100]");
  EXPECT_EQ(NumberSuffix(-1), " [-1]");
  EXPECT_EQ(ChoiceLabel(4, table), " [Vier]");
  EXPECT_EQ(ChoiceLabel(3, table), "");
  EXPECT_EQ(ChoiceMarker(3, 3), " [*]");
  EXPECT_EQ(ChoiceMarker(3, 4), "");

  Console& c = Make();
  uint32_t setting = 2;
  io_.Keys("b");
  EXPECT_TRUE(c.ChoiceMenu(&setting, table));
  EXPECT_EQ(setting, 4u);
  EXPECT_TRUE(model_.modified);
  // The marker still stands at Zwei because the entries were drawn before b changed the setting to
  // 4.
  EXPECT_EQ(io_.Entries(), (std::vector<std::string>{"    A - Zwei [*]", "    B - Vier"}));
  model_.modified = false;
  io_.Escape();
  // Leaving with ESC returns true as well, so the result does not tell whether a choice was made.
  // The setting and modified stay as they were.
  EXPECT_TRUE(c.ChoiceMenu(&setting, table));
  EXPECT_EQ(setting, 4u);
  EXPECT_FALSE(model_.modified);
}

}  // namespace
}  // namespace selvit
