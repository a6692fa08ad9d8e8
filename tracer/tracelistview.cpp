/*
 * Turns stored trace records into rows of text, with the wxVListBox base asking for heights and
 * painting as rows come into view. ItemText fetches a record by index and formats it, and
 * measuring and drawing both split that text at its newlines, so they must agree on the line
 * count. Keys and horizontal scroll events pass through pure offset functions into MoveOffset,
 * which keeps the scroll bar, the painted texts and offset_ together. The selection is shared
 * state: a search starts from it and moves it, and RefreshList reads it to decide whether to
 * follow new records. RefreshList has to run after the store changes, since the base knows only
 * the count last given to it.
 */
#include "tracer/tracelistview.h"

#include <algorithm>

#include <wx/dcclient.h>
#include <wx/settings.h>

#include "tracer/capturestore.h"
#include "tracer/traceformat.h"

namespace tracer {

namespace {

// The decoders' text is 8-bit, as the driver wrote it: taken as Latin-1.
wxString Latin1(std::string_view text) { return wxString(text.data(), wxConvISO8859_1, text.size()); }

// Works on the unsigned value because char may be signed. Capitals lie 0x20 below their small
// letters, so 0xC4 becomes 0xE4; 0xD7, the multiplication sign, sits inside that range but is no
// letter.
char FoldLatin1(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return char(u + 0x20);
  return c;
}

void Fold(std::string& text) { std::transform(text.begin(), text.end(), text.begin(), FoldLatin1); }

// Bytes 2 and 3 hold the length after the header, low byte first: 0x34, 0x01 gives 0x134, or 308
// bytes, plus the header.
size_t RecordSize(const uint8_t* record) { return kRecordHeaderSize + size_t(record[2] | record[3] << 8); }

int Clamp(int offset) { return std::clamp(offset, 0, kMaxOffset); }

}  // namespace

// Line steps move one pixel and page steps 60, so a page up from 30 gives -30 and is held at 0.
int ScrolledOffset(int offset, wxEventType type, int position) {
  if (type == wxEVT_SCROLLWIN_TOP) return 0;
  if (type == wxEVT_SCROLLWIN_BOTTOM) return kMaxOffset;
  if (type == wxEVT_SCROLLWIN_LINEUP) return Clamp(offset - 1);
  if (type == wxEVT_SCROLLWIN_LINEDOWN) return Clamp(offset + 1);
  if (type == wxEVT_SCROLLWIN_PAGEUP) return Clamp(offset - kOffsetPage);
  if (type == wxEVT_SCROLLWIN_PAGEDOWN) return Clamp(offset + kOffsetPage);
  // The thumb's position comes from the scroll bar, but the event can be
  // made by anyone: it is held to the range too.
  if (type == wxEVT_SCROLLWIN_THUMBTRACK || type == wxEVT_SCROLLWIN_THUMBRELEASE) return Clamp(position);
  return Clamp(offset);
}

int KeyedOffset(int offset, int keyCode) {
  if (keyCode == WXK_LEFT) return Clamp(offset - kOffsetPage);
  if (keyCode == WXK_RIGHT) return Clamp(offset + kOffsetPage);
  return offset;
}

int MainNavigationKey(int keyCode) {
  switch (keyCode) {
    case WXK_NUMPAD_PAGEUP: return WXK_PAGEUP;
    case WXK_NUMPAD_PAGEDOWN: return WXK_PAGEDOWN;
    case WXK_NUMPAD_HOME: return WXK_HOME;
    case WXK_NUMPAD_END: return WXK_END;
    case WXK_NUMPAD_LEFT: return WXK_LEFT;
    case WXK_NUMPAD_RIGHT: return WXK_RIGHT;
    case WXK_NUMPAD_UP: return WXK_UP;
    case WXK_NUMPAD_DOWN: return WXK_DOWN;
    default: return keyCode;
  }
}

TraceListView::TraceListView(wxWindow* parent, CaptureStore& store, const DisplayMode& mode)
    : store_(store), mode_(mode) {
  // The horizontal bar is asked for explicitly: the toolkit gives a window
  // no scroll bar it was not created with, and the offset is shown on it.
  if (!Create(parent, wxID_ANY, wxDefaultPosition, parent->GetClientSize(), wxHSCROLL, "wxVListBox")) return;
  SetFont(wxFont(wxNORMAL_FONT->GetPointSize(), wxFONTFAMILY_MODERN, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false,
                 wxEmptyString));
  wxClientDC dc(this);
  dc.SetFont(GetFont());
  // OnDrawItem sets this same font, so the height measured here fits the drawn lines; the minimum
  // of 1 keeps rows from having no height.
  lineHeight_ = std::max(1, dc.GetTextExtent("XYZxyz").GetHeight());
  // A thumb of 60 in a range of 600 leaves 540 as the last position, which equals kMaxOffset.
  SetScrollbar(wxHORIZONTAL, 0, kOffsetPage, kScrollRange);
  Bind(wxEVT_KEY_DOWN, &TraceListView::OnKeyDown, this);
  Bind(wxEVT_SCROLLWIN_TOP, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_BOTTOM, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_LINEUP, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_LINEDOWN, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_PAGEUP, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_PAGEDOWN, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_THUMBTRACK, &TraceListView::OnScrollWin, this);
  Bind(wxEVT_SCROLLWIN_THUMBRELEASE, &TraceListView::OnScrollWin, this);
}

std::string TraceListView::ItemText(size_t n) const {
  // The list's item count can lag behind the store until the next RefreshList, so an index past
  // the end yields an empty text.
  if (n >= store_.GetCount()) return {};
  const uint8_t* record = store_.GetRecord(uint32_t(n));
  return FormatTraceRecord(record, RecordSize(record), mode_);
}

wxCoord TraceListView::OnMeasureItem(size_t n) const {
  const std::string text = ItemText(n);
  // Two newlines make three lines, and an empty text still takes one.
  return wxCoord(std::count(text.begin(), text.end(), '\n') + 1) * lineHeight_;
}

void TraceListView::OnDrawBackground(wxDC& dc, const wxRect& rect, size_t n) const {
  const wxColour& colour = IsSelected(n) ? kSelectedRow : (n % 2 ? kOddRow : kEvenRow);
  dc.SetBrush(wxBrush(colour, wxBRUSHSTYLE_SOLID));
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.DrawRectangle(rect);
}

void TraceListView::OnDrawSeparator(wxDC& dc, wxRect& rect, size_t) const {
  dc.SetPen(wxPen(*wxBLACK, 1, wxPENSTYLE_SOLID));
  // DrawLine leaves out its end point, hence the + 1 to reach the rightmost pixel.
  dc.DrawLine(rect.GetLeft(), rect.GetBottom(), rect.GetRight() + 1, rect.GetBottom());
}

void TraceListView::OnDrawItem(wxDC& dc, const wxRect& rect, size_t n) const {
  const std::string text = ItemText(n);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetFont(GetFont());
  dc.SetTextForeground(IsSelected(n) ? *wxWHITE : *wxBLACK);
  int y = rect.GetTop();
  for (size_t start = 0;; y += lineHeight_) {
    const size_t end = text.find('\n', start);
    // On the last line end is npos, and substr cuts the oversized length down to what remains.
    dc.DrawText(Latin1(std::string_view(text).substr(start, end - start)), rect.GetLeft() - offset_, y);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void TraceListView::RefreshList(bool autoScroll) {
  ++refreshes_;
  const size_t count = store_.GetCount();
  const int selection = GetSelection();  // wxNOT_FOUND (-1) when none
  // Must be read before SetItemCount changes the count. With 5 items and row 4 selected, growth to
  // 8 selects row 7; with an empty list -1 equals 0 - 1, so following starts by itself.
  const bool wasLast = selection == int(GetItemCount()) - 1;
  SetItemCount(count);
  if (autoScroll && count > 0 && wasLast) SetSelection(int(count - 1));
  Refresh(false);
}

bool TraceListView::FindText(const wxFindReplaceData& data) {
  const int direction = (data.GetFlags() & wxFR_DOWN) ? 1 : -1;
  const bool matchCase = (data.GetFlags() & wxFR_MATCHCASE) != 0;
  const wxCharBuffer wanted = data.GetFindString().mb_str(wxConvISO8859_1);
  // A text the records' character set cannot hold occurs in none of them.
  if (!wanted.data()) return false;
  std::string needle(wanted.data(), wanted.length());
  if (!matchCase) Fold(needle);
  const long count = long(store_.GetCount());
  std::string text;
  // The signed counter lets an upward search run past row 0 and stop. With nothing selected, a
  // downward search starts at -1 + 1, row 0. There is no wrap-around, and a failed search leaves
  // the selection alone.
  for (long n = long(GetSelection()) + direction; n >= 0 && n < count; n += direction) {
    text.clear();
    const uint8_t* record = store_.GetRecord(uint32_t(n));
    AppendTraceRecord(text, record, RecordSize(record), mode_);
    if (!matchCase) Fold(text);
    if (text.find(needle) != std::string::npos) {
      SetSelection(int(n));
      return true;
    }
  }
  return false;
}

void TraceListView::MoveOffset(int offset) {
  if (offset == offset_) return;
  const int old = offset_;
  // Set before the window is scrolled, so that the uncovered strip is painted with the new offset.
  // Going from 0 to 60 shifts the contents by -60, to the left.
  offset_ = offset;
  SetScrollPos(wxHORIZONTAL, offset_, true);
  ScrollWindow(old - offset_, 0);
}

void TraceListView::OnScrollWin(wxScrollWinEvent& event) {
  if (event.GetOrientation() != wxHORIZONTAL) {
    // Vertical scrolling is left to the base class, which moves by rows.
    event.Skip();
    return;
  }
  MoveOffset(ScrolledOffset(offset_, event.GetEventType(), event.GetPosition()));
}

void TraceListView::OnKeyDown(wxKeyEvent& event) {
  // The key is rewritten in the event itself, so both KeyedOffset and, after Skip, the base
  // class's row navigation see the main key.
  event.m_keyCode = MainNavigationKey(event.GetKeyCode());
  MoveOffset(KeyedOffset(offset_, event.GetKeyCode()));
  event.Skip();
}

}  // namespace tracer
