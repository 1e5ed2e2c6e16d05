// The info pane draws a new page every 50 ms tick (the lobby animation runs in every phase),
// so a page must cost well under a millisecond to leave the pane idle most of the time.
// Targets (CPU time): lobby page < 1 ms even at 200x60, live page with QR code < 1 ms,
// unchanged redraw < 50 us.

#include <benchmark/benchmark.h>

#include <memory>

#include "panes/info_model.hpp"
#include "ui/keys.hpp"
#include "ui/terminal.hpp"

namespace {

using namespace quorlane;

panes::InfoModel makeModel(int width, int height) {
  panes::InfoModel m(std::make_shared<panes::Client>("/nonexistent/control.sock"), "", false);
  m.scanSessions = nullptr;
  m.Update(ui::WindowSizeMsg{width, height});
  return m;
}

void BM_LobbyPage(benchmark::State& state) {
  panes::InfoModel m =
      makeModel(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (int i = 0; i < 70; ++i) m.Update(panes::LobbyTickMsg{});
  for (auto _ : state) {
    m.Update(panes::LobbyTickMsg{});
    benchmark::DoNotOptimize(m.View());
  }
}
BENCHMARK(BM_LobbyPage)->Args({80, 30})->Args({200, 60});

void BM_LivePage(benchmark::State& state) {
  panes::InfoModel m = makeModel(120, 50);
  m.Update(panes::statusUpdatedMsg{
      panes::StatusResponse{"ab12cd34", "ab12cd34", "https://live.example.dev/live/ab12cd34",
                            "4K7Q", 12, "1h2m5s", "live"},
      std::vector<core::PaneStatus>{{"main", "Agent 1", true}, {"p2", "Agent 2", false}}});
  for (auto _ : state) benchmark::DoNotOptimize(m.View());
}
BENCHMARK(BM_LivePage);

void BM_RedrawUnchanged(benchmark::State& state) {
  panes::InfoModel m = makeModel(120, 50);
  m.Phase = "live";
  m.URL = "https://live.example.dev/live/ab12cd34";
  const std::string view = m.View();
  size_t written = 0;
  ui::InlineRenderer renderer([&](std::string_view bytes) { written += bytes.size(); });
  renderer.Render(view, 120, 50);
  for (auto _ : state) renderer.Render(view, 120, 50);
  benchmark::DoNotOptimize(written);
}
BENCHMARK(BM_RedrawUnchanged);

void BM_KeyDecoding(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 100; ++i) input += "j\x1b[Bk\x1b[A ";
  for (auto _ : state) {
    ui::KeyDecoder decoder;
    benchmark::DoNotOptimize(decoder.Push(input));
  }
}
BENCHMARK(BM_KeyDecoding);

}  // namespace
