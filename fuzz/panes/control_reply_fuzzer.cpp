// Replies of the control socket, decoded and drawn the way the info pane and the bar do:
// whatever the orchestrator (or whoever holds the socket) answers ends up on screen.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "panes/bar_model.hpp"
#include "panes/client.hpp"
#include "panes/info_model.hpp"

using namespace quorlane::panes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto status = ParseStatusResponse(body);
  auto panes = ParsePaneList(body);

  auto client = std::make_shared<Client>("/nonexistent/control.sock");
  InfoModel info(client, "", false);
  info.scanSessions = nullptr;
  info.startStream = nullptr;
  info.Update(quorlane::ui::WindowSizeMsg{static_cast<int>(size % 160) + 1, 40});
  statusUpdatedMsg update;
  if (status) update.Status = *status;
  if (panes) update.Panes = *panes;
  info.Update(update);
  // The status text itself, as a PIN and URL, through every live-view piece.
  info.Phase = "live";
  info.PinCode = body.substr(0, 16);
  info.URL = body.substr(0, 300);
  (void)info.View();

  BarModel bar(client, size % 2 == 0);
  bar.Update(quorlane::ui::WindowSizeMsg{80, 2});
  if (panes) bar.Panes = *panes;
  (void)bar.View();
  return 0;
}
