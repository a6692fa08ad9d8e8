// The trace list at the sizes a long trace reaches: a search that finds
// nothing (so it renders every record once) over 10^5 and 10^6 records in
// each display mode, and drawing one page of the list. The records mix
// CAPI messages, D-channel frames and general texts, so that each mode has
// its own work. The list is a real window: run under an X server
// (xvfb-run -a bench/bench_tracer_list_bench). And a burst of ring blocks
// drained in one idle of the main window, for 1 to 64 blocks: the list is
// brought up to the store once per burst, so its share stays flat while
// the store's grows with the blocks (the counter "refreshes" shows it).
#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tracer/capturestore.h"
#include "tracer/tracedevice.h"
#include "tracer/traceframe.h"
#include "tracer/tracelistview.h"

namespace {

using tracer::CaptureStore;
using tracer::DisplayMode;
using tracer::TraceListView;

void AppendRecord(std::vector<uint8_t>& out, uint16_t type, uint32_t time, const std::vector<uint8_t>& payload) {
  const size_t n = payload.size();
  const uint8_t header[8] = {uint8_t(type), uint8_t(type >> 8), uint8_t(n),          uint8_t(n >> 8),
                             uint8_t(time), uint8_t(time >> 8), uint8_t(time >> 16), uint8_t(time >> 24)};
  out.insert(out.end(), header, header + 8);
  out.insert(out.end(), payload.begin(), payload.end());
}

const std::vector<uint8_t> kListenReq = {26, 0, 1, 0, 0x05, 0x80, 1, 0, 1, 0, 0, 0, 0xFF,
                                         0x03, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kSetupFrame = {0x00, 0x01, 0x00, 0x00, 0x08, 0x01, 0x01, 0x05, 0x04,
                                          0x03, 0x80, 0x90, 0xA3, 0x70, 0x04, 0x81, 0x31, 0x32, 0x33};

void Fill(CaptureStore& store, size_t records) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < records; ++i) {
    switch (i % 3) {
      case 0: AppendRecord(stream, 0, i, kListenReq); break;
      case 1: AppendRecord(stream, 3 | 0x8000, i, kSetupFrame); break;
      default: {
        const std::string text = "Ctrl 0: record " + std::to_string(i);
        AppendRecord(stream, 6, i, std::vector<uint8_t>(text.begin(), text.end() + 1));
      }
    }
    if (stream.size() > 32768) {
      store.Append(stream.data(), stream.size());
      stream.clear();
    }
  }
  store.Append(stream.data(), stream.size());
}

// The list's drawing operations, for the page benchmark.
class ProbeList : public TraceListView {
 public:
  using TraceListView::OnDrawBackground;
  using TraceListView::OnDrawItem;
  using TraceListView::OnDrawSeparator;
  using TraceListView::OnMeasureItem;
  using TraceListView::TraceListView;
};

// The toolkit and one window with its list, made once.
struct Window {
  CaptureStore store;
  DisplayMode mode = DisplayMode::kStandard;
  wxFrame* frame = nullptr;
  ProbeList* list = nullptr;
  size_t filled = 0;

  static Window* Get() {
    static std::unique_ptr<Window> window = [] {
      if (!std::getenv("DISPLAY")) return std::unique_ptr<Window>();
      static int argc = 1;
      static char name[] = "tracer-list-bench";
      static char* argv[] = {name, nullptr};
      wxApp::SetInstance(new wxApp);
      if (!wxEntryStart(argc, argv)) return std::unique_ptr<Window>();
      wxTheApp->CallOnInit();
      auto w = std::make_unique<Window>();
      w->frame = new wxFrame(nullptr, wxID_ANY, "bench", wxPoint(0, 0), wxSize(1000, 700));
      w->list = new ProbeList(w->frame, w->store, w->mode);
      w->frame->Show();
      return w;
    }();
    return window.get();
  }
  void Records(size_t n) {
    if (filled == n) return;
    store.Clear();
    Fill(store, n);
    filled = n;
    list->RefreshList(false);
  }
};

void BM_FindTextMiss(benchmark::State& state) {
  Window* w = Window::Get();
  if (!w) {
    state.SkipWithError("no X display: run under xvfb-run -a");
    return;
  }
  w->Records(size_t(state.range(0)));
  w->mode = DisplayMode(state.range(1));
  wxFindReplaceData data(wxFR_DOWN);
  data.SetFindString("occurs in no record");
  for (auto _ : state) {
    w->list->SetSelection(wxNOT_FOUND);
    benchmark::DoNotOptimize(w->list->FindText(data));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindTextMiss)
    ->ArgsProduct({{100000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTextMiss)
    ->ArgsProduct({{1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One page: every row the window shows, measured and drawn, at the end of a
// long trace (the lookup by position walks the chunk chain).
void BM_DrawPage(benchmark::State& state) {
  Window* w = Window::Get();
  if (!w) {
    state.SkipWithError("no X display: run under xvfb-run -a");
    return;
  }
  w->Records(1000000);
  w->mode = DisplayMode(state.range(0));
  w->list->SetSelection(int(w->store.GetCount() - 1));
  const wxSize size = w->list->GetClientSize();
  wxBitmap page(size.GetWidth(), size.GetHeight());
  wxMemoryDC dc(page);
  dc.SetFont(w->list->GetFont());
  for (auto _ : state) {
    int y = 0;
    for (size_t n = w->list->GetVisibleRowsBegin(); n < w->list->GetVisibleRowsEnd(); ++n) {
      wxRect rect(0, y, size.GetWidth(), w->list->OnMeasureItem(n));
      w->list->OnDrawBackground(dc, rect, n);
      w->list->OnDrawItem(dc, rect, n);
      w->list->OnDrawSeparator(dc, rect, n);
      y += rect.GetHeight();
    }
  }
}
BENCHMARK(BM_DrawPage)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A ring that hands out a prepared stream, then reads empty.
class BurstRing : public tracer::TraceSource {
 public:
  void Load(const std::vector<uint8_t>& stream) {
    std::lock_guard<std::mutex> hold(mutex_);
    stream_ = stream;
    at_ = 0;
    emptied_ = false;
  }
  uint32_t ReadTrace(void* buffer, uint32_t length) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t n = std::min<size_t>(length, stream_.size() - at_);
    if (n != 0) std::memcpy(buffer, stream_.data() + at_, n);
    at_ += n;
    if (n == 0) emptied_ = true;
    return uint32_t(n);
  }
  uint32_t EnableTrace(bool) override { return 0; }
  bool Emptied() const { return emptied_; }

 private:
  std::mutex mutex_;
  std::vector<uint8_t> stream_;
  size_t at_ = 0;
  std::atomic<bool> emptied_{false};
};

void BM_BurstDrain(benchmark::State& state) {
  if (!Window::Get()) {
    state.SkipWithError("no X display: run under xvfb-run -a");
    return;
  }
  // No driver: the device looks in an empty state directory.
  const std::filesystem::path nowhere = std::filesystem::temp_directory_path() / "tracer-list-bench-state";
  std::filesystem::create_directories(nowhere);
  platform::SetStateDirectory(nowhere.string());
  tracer::TraceDevice device;
  CaptureStore store;
  BurstRing ring;
  auto* frame = new tracer::TraceFrame("bench", store, device, ring);
  frame->Show();
  const size_t blocks = size_t(state.range(0));
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; stream.size() < blocks * tracer::TraceAcquisition::kBlockSize; ++i) {
    const std::string text = "Ctrl 0: burst record " + std::to_string(i);
    AppendRecord(stream, 6, i, std::vector<uint8_t>(text.begin(), text.end() + 1));
  }
  // Cut to the blocks; the cut record waits in the store for its rest.
  stream.resize(blocks * tracer::TraceAcquisition::kBlockSize - 1);
  size_t refreshes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store.Clear();
    ring.Load(stream);
    frame->StopTracing();
    const size_t before = frame->List().Refreshes();
    wxCommandEvent on(wxEVT_MENU, tracer::kIdTracerActive);
    on.SetInt(1);
    frame->ProcessWindowEvent(on);
    while (!ring.Emptied()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    state.ResumeTiming();
    frame->DrainBlocks();
    state.PauseTiming();
    refreshes += frame->List().Refreshes() - before;
    frame->StopTracing();
    state.ResumeTiming();
  }
  state.counters["refreshes"] = benchmark::Counter(double(refreshes), benchmark::Counter::kAvgIterations);
  frame->Destroy();
  wxTheApp->Yield(true);
  platform::SetStateDirectory("");
}
BENCHMARK(BM_BurstDrain)->RangeMultiplier(4)->Range(1, 64)->Unit(benchmark::kMicrosecond);

}  // namespace
