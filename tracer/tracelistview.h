// The trace list: the capture store as a virtual list, one item per stored
// record, each drawn line by line in a fixed-pitch font from the record's
// text in the current display mode. Nothing is kept per record: measuring,
// drawing and searching render the record again. The list follows new
// records while its last item is selected, and shifts its texts by hand
// (0..540 pixels) for lines wider than the window.
#pragma once
#include <cstdint>
#include <string>

#include <wx/fdrepdlg.h>
#include <wx/vlbox.h>

#include "tracer/displaymode.h"

namespace tracer {

class CaptureStore;

// The horizontal offset's range and steps.
inline constexpr int kMaxOffset = 540;
inline constexpr int kOffsetPage = 60;
inline constexpr int kScrollRange = 600;

// Background colours of an item: selected, odd and even rows.
inline const wxColour kSelectedRow(0, 0, 64);
inline const wxColour kOddRow(192, 192, 192);
inline const wxColour kEvenRow(255, 255, 255);

// The offset after a horizontal scroll event of `type` (one of the
// wxEVT_SCROLLWIN_* types); `position` is the event's thumb position. The
// result always lies in 0..540, whatever the event carries.
int ScrolledOffset(int offset, wxEventType type, int position);
// The offset after a left or right arrow key (any other key leaves it).
int KeyedOffset(int offset, int keyCode);
// The keypad's navigation keys as the main ones; other keys unchanged.
int MainNavigationKey(int keyCode);

class TraceListView : public wxVListBox {
 public:
  // `mode` is the main window's display mode, read whenever a record is
  // rendered.
  TraceListView(wxWindow* parent, CaptureStore& store, const DisplayMode& mode);

  // Brings the item count up to the store's record count and redraws; with
  // `autoScroll` the last record is selected when the last item was (or the
  // list had no items and no selection).
  void RefreshList(bool autoScroll);
  // Searches from the selected item (exclusive) in the data's direction and
  // selects the first item whose text contains the search text.
  bool FindText(const wxFindReplaceData& data);

  // How often the list was brought up to the store: the measure of what
  // arriving records cost it.
  size_t Refreshes() const { return refreshes_; }
  int Offset() const { return offset_; }
  int LineHeight() const { return lineHeight_; }
  // The text of item n in the current mode (empty beyond the store).
  std::string ItemText(size_t n) const;

 protected:
  void OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const override;
  wxCoord OnMeasureItem(size_t n) const override;
  void OnDrawSeparator(wxDC& dc, wxRect& rect, size_t n) const override;
  void OnDrawBackground(wxDC& dc, const wxRect& rect, size_t n) const override;

 private:
  void OnKeyDown(wxKeyEvent& event);
  void OnScrollWin(wxScrollWinEvent& event);
  void MoveOffset(int offset);

  CaptureStore& store_;
  const DisplayMode& mode_;
  int offset_ = 0;
  int lineHeight_ = 1;
  size_t refreshes_ = 0;
};

}  // namespace tracer
