// ctest-labels: tracer-gui tracer
// The trace list on a real window: an item is as many lines high as its
// text has lines; the horizontal offset stays in 0..540 under every scroll
// and key event and the scroll bar shows it; the keypad's keys move the
// selection as the main ones; the search steps from match to match in
// either direction and never finds the selected item itself; the list
// follows new records exactly while its last item is selected; and in the
// picture of the list's own X window the selected row is RGB(0,0,64), odd
// rows RGB(192,192,192) and even rows white.
#include <gtest/gtest.h>

#include <wx/frame.h>

#include <random>

#include "tests/tracer/gui_support.h"
#include "tests/tracer/trace_stream.h"
#include "tracer/capturestore.h"
#include "tracer/tracelistview.h"

namespace tracer {
namespace {

using gui_testing::Pump;
using testing::AppendText;
using testing::Bytes;

// The protected measure, for the heights.
class ProbeList : public TraceListView {
 public:
  using TraceListView::OnMeasureItem;
  using TraceListView::TraceListView;
};

class TraceListTest : public gui_testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    frame_ = new wxFrame(nullptr, wxID_ANY, "list", wxPoint(0, 0), wxSize(600, 400));
    list_ = new ProbeList(frame_, store_, mode_);
    frame_->Show();
    Pump();
  }
  void TearDown() override {
    frame_->Destroy();
    Pump(2);
    WindowTest::TearDown();
  }
  void AddTexts(const std::vector<std::string>& texts) {
    Bytes stream;
    for (const std::string& text : texts) AppendText(stream, 0, text);
    store_.Append(stream.data(), stream.size());
  }
  void SendScroll(wxEventType type, int position) {
    wxScrollWinEvent event(type, position, wxHORIZONTAL);
    event.SetEventObject(list_);
    list_->ProcessWindowEvent(event);
  }
  void SendKey(int code) {
    wxKeyEvent event(wxEVT_KEY_DOWN);
    event.m_keyCode = code;
    event.SetEventObject(list_);
    list_->ProcessWindowEvent(event);
  }

  CaptureStore store_;
  DisplayMode mode_ = DisplayMode::kStandard;
  wxFrame* frame_ = nullptr;
  ProbeList* list_ = nullptr;
};

TEST_F(TraceListTest, AnItemIsAsManyLinesHighAsItsText) {
  AddTexts({"one line", "two\nlines", "three\nshort\nlines"});
  list_->RefreshList(false);
  ASSERT_EQ(list_->GetItemCount(), 3u);
  ASSERT_GT(list_->LineHeight(), 1);
  for (size_t n = 0; n < 3; ++n) {
    const std::string text = list_->ItemText(n);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(n)) << text;
    EXPECT_EQ(list_->OnMeasureItem(n), int(n + 1) * list_->LineHeight()) << "item " << n;
  }
}

TEST_F(TraceListTest, TheOffsetFollowsEachScrollEventWithinItsRange) {
  struct Case {
    int start;
    wxEventType type;
    int position;
    int expected;
  };
  const Case cases[] = {
      {300, wxEVT_SCROLLWIN_TOP, 0, 0},          {0, wxEVT_SCROLLWIN_BOTTOM, 0, 540},
      {0, wxEVT_SCROLLWIN_LINEUP, 0, 0},         {10, wxEVT_SCROLLWIN_LINEUP, 0, 9},
      {540, wxEVT_SCROLLWIN_LINEDOWN, 0, 540},   {10, wxEVT_SCROLLWIN_LINEDOWN, 0, 11},
      {30, wxEVT_SCROLLWIN_PAGEUP, 0, 0},        {100, wxEVT_SCROLLWIN_PAGEUP, 0, 40},
      {500, wxEVT_SCROLLWIN_PAGEDOWN, 0, 540},   {100, wxEVT_SCROLLWIN_PAGEDOWN, 0, 160},
      {0, wxEVT_SCROLLWIN_THUMBTRACK, 123, 123}, {0, wxEVT_SCROLLWIN_THUMBRELEASE, 540, 540},
      {0, wxEVT_SCROLLWIN_THUMBTRACK, 9999, 540}, {200, wxEVT_SCROLLWIN_THUMBRELEASE, -5, 0},
  };
  for (const Case& c : cases) {
    SendScroll(wxEVT_SCROLLWIN_THUMBTRACK, c.start);
    ASSERT_EQ(list_->Offset(), c.start);
    SendScroll(c.type, c.position);
    EXPECT_EQ(list_->Offset(), c.expected) << "from " << c.start << " event " << c.type << " at " << c.position;
    EXPECT_EQ(list_->GetScrollPos(wxHORIZONTAL), c.expected) << "the bar shows the offset";
  }
}

TEST_F(TraceListTest, NoSeriesOfScrollAndKeyEventsLeavesTheRange) {
  AddTexts({"a", "b", "c"});
  list_->RefreshList(false);
  const wxEventType scrolls[] = {wxEVT_SCROLLWIN_TOP,      wxEVT_SCROLLWIN_BOTTOM,     wxEVT_SCROLLWIN_LINEUP,
                                 wxEVT_SCROLLWIN_LINEDOWN, wxEVT_SCROLLWIN_PAGEUP,     wxEVT_SCROLLWIN_PAGEDOWN,
                                 wxEVT_SCROLLWIN_THUMBTRACK, wxEVT_SCROLLWIN_THUMBRELEASE};
  const int keys[] = {WXK_LEFT, WXK_RIGHT, WXK_NUMPAD_LEFT, WXK_NUMPAD_RIGHT, WXK_HOME, WXK_END};
  std::mt19937 random(47);
  for (int i = 0; i < 2000; ++i) {
    if (random() % 2)
      SendScroll(scrolls[random() % 8], int(random() % 4000) - 2000);
    else
      SendKey(keys[random() % 6]);
    ASSERT_GE(list_->Offset(), 0) << "event " << i;
    ASSERT_LE(list_->Offset(), kMaxOffset) << "event " << i;
  }
}

TEST_F(TraceListTest, ArrowKeysShiftTheTextsBySixtyPixels) {
  SendKey(WXK_RIGHT);
  EXPECT_EQ(list_->Offset(), 60);
  SendKey(WXK_NUMPAD_RIGHT);
  EXPECT_EQ(list_->Offset(), 120);
  SendKey(WXK_LEFT);
  EXPECT_EQ(list_->Offset(), 60);
  for (int i = 0; i < 12; ++i) SendKey(WXK_RIGHT);
  EXPECT_EQ(list_->Offset(), 540);
  EXPECT_EQ(list_->GetScrollPos(wxHORIZONTAL), 540);
}

TEST_F(TraceListTest, TheKeypadMovesTheSelectionAsTheMainKeys) {
  AddTexts({"a", "b", "c", "d"});
  list_->RefreshList(false);
  list_->SetFocus();
  list_->SetSelection(1);
  SendKey(WXK_NUMPAD_DOWN);
  EXPECT_EQ(list_->GetSelection(), 2);
  SendKey(WXK_NUMPAD_UP);
  EXPECT_EQ(list_->GetSelection(), 1);
  SendKey(WXK_NUMPAD_END);
  EXPECT_EQ(list_->GetSelection(), 3);
  SendKey(WXK_NUMPAD_HOME);
  EXPECT_EQ(list_->GetSelection(), 0);
}

TEST_F(TraceListTest, TheSearchStepsFromMatchToMatch) {
  AddTexts({"alpha one", "beta", "alpha two", "ALPHA three", "gamma"});
  list_->RefreshList(false);
  wxFindReplaceData data(wxFR_DOWN);
  data.SetFindString("alpha");
  // Down from no selection: every match once, then nothing.
  for (int expected : {0, 2, 3}) {
    ASSERT_TRUE(list_->FindText(data));
    EXPECT_EQ(list_->GetSelection(), expected);
  }
  EXPECT_FALSE(list_->FindText(data));
  EXPECT_EQ(list_->GetSelection(), 3) << "a failed search keeps the selection";
  // Up from there.
  data.SetFlags(0);
  for (int expected : {2, 0}) {
    ASSERT_TRUE(list_->FindText(data));
    EXPECT_EQ(list_->GetSelection(), expected);
  }
  EXPECT_FALSE(list_->FindText(data)) << "nothing above the first item";
  // Case matters only when asked for.
  data.SetFlags(wxFR_DOWN | wxFR_MATCHCASE);
  data.SetFindString("ALPHA");
  ASSERT_TRUE(list_->FindText(data));
  EXPECT_EQ(list_->GetSelection(), 3);
  list_->SetSelection(4);
  data.SetFlags(wxFR_DOWN);
  EXPECT_FALSE(list_->FindText(data)) << "nothing below the last item";
  list_->SetSelection(wxNOT_FOUND);
  data.SetFlags(0);
  EXPECT_FALSE(list_->FindText(data)) << "searching up without a selection finds nothing";
}

TEST_F(TraceListTest, TheListFollowsNewRecordsWhileTheLastIsSelected) {
  AddTexts({"first", "second"});
  list_->RefreshList(true);
  EXPECT_EQ(list_->GetSelection(), 1) << "an empty list follows the first records";
  AddTexts({"third"});
  list_->RefreshList(true);
  EXPECT_EQ(list_->GetSelection(), 2);
  list_->SetSelection(0);
  AddTexts({"fourth"});
  list_->RefreshList(true);
  EXPECT_EQ(list_->GetItemCount(), 4u);
  EXPECT_EQ(list_->GetSelection(), 0) << "an older record stays selected";
  list_->SetSelection(3);
  AddTexts({"fifth"});
  list_->RefreshList(true);
  EXPECT_EQ(list_->GetSelection(), 4) << "selecting the last record again resumes following";
  AddTexts({"sixth"});
  list_->RefreshList(false);
  EXPECT_EQ(list_->GetSelection(), 4) << "no following without auto-scroll";
}

TEST_F(TraceListTest, TheListsOwnWindowShowsTheRowColours) {
  if (!gui_testing::HaveProgram("import")) GTEST_SKIP() << "import missing (scripts/setup installs imagemagick)";
  AddTexts({"even", "odd", "selected", "odd again"});
  list_->RefreshList(false);
  list_->SetSelection(2);
  // The list's own X window, as the X server holds it: not the screen cut
  // to the list, so nothing in front of it or around it counts.
  const unsigned long id = gui_testing::XWindowId(*list_);
  ASSERT_NE(id, 0u) << "the list has no X window";
  frame_->Raise();
  list_->Refresh();
  list_->Update();
  Pump(40);
  const std::string dir = std::string(MORVANE_BINARY_DIR) + "/tracer-gui";
  std::filesystem::create_directories(dir);
  const wxImage shot = gui_testing::WindowPicture(id, dir + "/list-rows.png");
  ASSERT_TRUE(shot.IsOk());
  EXPECT_EQ(shot.GetSize(), list_->GetClientSize()) << "the picture is the list's window alone";
  auto colourOf = [&](size_t n) {
    // Right of the short texts, above the separator row, in the list's
    // own coordinates.
    const wxRect rect = list_->GetItemRect(n);
    const wxPoint at(rect.GetRight() - 20, rect.GetTop() + rect.GetHeight() / 2);
    return wxColour(shot.GetRed(at.x, at.y), shot.GetGreen(at.x, at.y), shot.GetBlue(at.x, at.y));
  };
  EXPECT_EQ(colourOf(0), kEvenRow);
  EXPECT_EQ(colourOf(1), kOddRow);
  EXPECT_EQ(colourOf(2), kSelectedRow);
  EXPECT_EQ(colourOf(3), kOddRow);
}

}  // namespace
}  // namespace tracer
