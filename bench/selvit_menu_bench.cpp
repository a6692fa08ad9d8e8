// Menu passes per second: one pass of Selvit's main menu as the user sees
// it, the header (the driver's banner, the control device opened and closed
// for it, as on every screen), the entries and the prompt, against a started
// host. This bounds how fast the menus answer a key. The same pass with a
// fixed banner shows what the drawing alone costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "selvit/capi_access.h"
#include "selvit/line_menu.h"
#include "selvit/main_menu.h"
#include "tests/support/host_process.h"

namespace {

// Keys: ESC for ever, so each RunMenu returns after its prompt.
class EscapeIo : public selvit::ConsoleIo {
 public:
  selvit::Key ReadKey() override { return selvit::Key{selvit::Key::kEscape, {}}; }
  void Write(std::string_view bytes) override { written_ += bytes.size(); }
  size_t written_ = 0;
};

// A host of its own in a fresh directory; the directory goes with it.
class Host {
 public:
  Host() {
    std::string pattern = (std::filesystem::temp_directory_path() / "selvit-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    scratch_ = pattern;
    host_ = std::make_unique<morvane::testing_support::HostProcess>(scratch_);
    if (host_->WaitReady()) platform::SetStateDirectory(host_->Root());
  }
  ~Host() {
    host_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

 private:
  std::string scratch_;
  std::unique_ptr<morvane::testing_support::HostProcess> host_;
};

void MainMenuPasses(benchmark::State& state, selvit::BannerFunction banner) {
  EscapeIo io;
  selvit::ConfigModel model;
  selvit::Console console(io, model, std::move(banner), [](selvit::ConfigModel&) { return std::string(); });
  selvit::LineMenus lines(console, [](selvit::LineConfig&) {});
  selvit::MainMenu menu(console, lines, {});
  for (auto _ : state) {
    console.DrawHeader();
    selvit::TextMenu entries;
    menu.Build(entries);
    benchmark::DoNotOptimize(console.RunMenu(entries));
  }
  state.counters["passes"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_pass"] = double(io.written_) / double(state.iterations());
}

void BM_MainMenuPass(benchmark::State& state) {
  static Host host;
  {
    selvit::CapiAccess probe;
    if (!probe.IsOpen()) {
      state.SkipWithError("no host: the control device cannot be opened");
      return;
    }
  }
  MainMenuPasses(state, [] {
    selvit::CapiAccess capi;
    return selvit::ToScreen(capi.GetManufacturer(0));
  });
}
BENCHMARK(BM_MainMenuPass)->UseRealTime();

void BM_MainMenuPassDrawingOnly(benchmark::State& state) {
  MainMenuPasses(state, [] { return std::string("Velmora ISDN Morvane CAPI 2.0"); });
}
BENCHMARK(BM_MainMenuPassDrawingOnly);

}  // namespace
