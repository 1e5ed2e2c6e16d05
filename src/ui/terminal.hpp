#pragma once
// The terminal half of the runtime: raw mode with restoration on every exit path, the
// window size, an input reader that turns bytes and SIGWINCH into key and size events, and
// an inline renderer (no alternate screen) that redraws only when the view changed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "ui/keys.hpp"

namespace quorlane::ui {

// Called from a fatal-signal handler (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) after the
// terminal was restored; it must be async-signal-safe. frames is the call stack taken when
// the signal arrived, beginning at the instruction that failed. It may end the process; if
// it returns, the signal's default action follows. The handler runs on a stack of its own,
// so a stack overflow of the thread that owns the terminal is reported too.
using CrashReporter = void (*)(int signal, void* const* frames, int count);
// Also loads what taking a call stack needs, so the handler never has to.
void SetCrashReporter(CrashReporter reporter);

// Owns the terminal for the life of a program: raw input (no echo, no line editing, ctrl+c
// is a key), a hidden cursor, and handlers that put the terminal back before a fatal or
// terminating signal takes the process down. Input that is not a terminal is read as it is.
class Terminal {
 public:
  Terminal(int in_fd, int out_fd);
  ~Terminal();  // restores the terminal and the previous signal handlers
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int InFd() const { return m_in; }
  // Read end of the pipe that receives one byte per SIGWINCH.
  int ResizeFd() const;
  // The size of the output (else input) terminal; COLUMNS/LINES or 80x24 when neither is one.
  WindowSizeMsg Size() const;
  // Writes all of text, retrying on interruption.
  void Write(std::string_view text) const;
  bool Raw() const { return m_raw; }

 private:
  int m_in;
  int m_out;
  bool m_raw = false;
};

// Reads keys and window sizes on a thread of its own. It first reports the current size,
// then every key and every size change, until a callback returns false or Stop is called.
class InputReader {
 public:
  using KeyFn = std::function<bool(const std::string& key)>;
  using SizeFn = std::function<bool(WindowSizeMsg size)>;
  InputReader(const Terminal& terminal, KeyFn on_key, SizeFn on_size);
  ~InputReader();  // stops and joins
  void Stop();

 private:
  void run(std::stop_token stop);
  const Terminal& m_terminal;
  KeyFn m_onKey;
  SizeFn m_onSize;
  int m_wake[2] = {-1, -1};
  std::jthread m_thread;
};

// Draws views in place: the cursor goes back to the first line of the previous frame and
// the new lines overwrite it. Lines are cut to the width; a view taller than the height
// keeps its last lines. Output goes to the writer, so the renderer is testable.
class InlineRenderer {
 public:
  using Writer = std::function<void(std::string_view bytes)>;
  explicit InlineRenderer(Writer writer) : m_write(std::move(writer)) {}

  // Draws view unless it and the size are unchanged since the last frame.
  void Render(const std::string& view, int width, int height);
  // Leaves the last frame on screen, moves below it and shows the cursor again.
  void Finish();

 private:
  Writer m_write;
  std::string m_lastView;
  int m_lastWidth = -1;
  int m_lastHeight = -1;
  int m_lastLines = 0;
  bool m_started = false;
};

}  // namespace quorlane::ui
