#pragma once
// Runs a model in the terminal: keys and window sizes become messages, and the view is drawn
// inline after every update that changed it. The terminal is put back when the program
// ends, whether by Quit, Kill, an error or a fatal signal.

#include <atomic>
#include <concepts>
#include <string>

#include "ui/keys.hpp"
#include "ui/program.hpp"
#include "ui/terminal.hpp"

namespace quorlane::ui {

struct TerminalOptions {
  int in_fd = 0;
  int out_fd = 1;
};

template <class Msg>
requires std::constructible_from<Msg, KeyMsg> && std::constructible_from<Msg, WindowSizeMsg> Status
RunInTerminal(Model<Msg>& model, TerminalOptions options = {}) {
  Terminal terminal(options.in_fd, options.out_fd);
  InlineRenderer renderer([&](std::string_view bytes) { terminal.Write(bytes); });
  std::atomic<int> width{0}, height{0};
  Status status;
  {
    Program<Msg> program(model, {.render = [&](const std::string& view) {
                           renderer.Render(view, width.load(), height.load());
                         }});
    InputReader reader(
        terminal, [&](const std::string& key) { return program.Send(Msg(KeyMsg{key})); },
        [&](WindowSizeMsg size) {
          width.store(size.Width);
          height.store(size.Height);
          return program.Send(Msg(size));
        });
    status = program.Run();
    reader.Stop();
  }
  renderer.Finish();
  return status;
}

}  // namespace quorlane::ui
