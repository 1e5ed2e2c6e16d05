#pragma once
// Key and window-size messages of the terminal runtime, and the decoder that turns the
// bytes a terminal sends into key names: "q", " " (space bar), "ctrl+c", "up", "down",
// "left", "right", "enter", "esc", "tab", "backspace", "delete", "home", "end", "pgup",
// "pgdown", "f1"..."f12", with "alt+" / "ctrl+" / "shift+" prefixes for modified keys.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::ui {

struct KeyMsg {
  std::string Key;
  bool operator==(const KeyMsg&) const = default;
};

struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// Decodes terminal input with libtermkey, without touching any terminal settings.
class KeyDecoder {
 public:
  KeyDecoder();
  ~KeyDecoder();
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;

  // Feeds bytes and returns the keys they complete. A lone ESC (or any other prefix that may
  // still grow into a longer sequence) is held back until more bytes come or Flush is called.
  std::vector<std::string> Push(std::string_view bytes);
  // Gives up waiting: held-back bytes are decoded as they stand.
  std::vector<std::string> Flush();
  // True while bytes are held back; the reader should call Flush after WaitMs of quiet.
  bool Pending() const { return m_pending || !m_held.empty(); }
  int WaitMs() const;

 private:
  std::vector<std::string> drain(bool force);
  // Screened input, in pieces; after a piece marked force, libtermkey must decode what it
  // holds instead of waiting for more.
  struct Segment {
    std::string bytes;
    bool force = false;
  };
  std::vector<Segment> screen(std::string_view bytes);
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  bool m_pending = false;
  // An escape sequence being screened before libtermkey sees it; see screen().
  std::string m_held;
  bool m_dropHeld = false;
  int m_utf8Expect = 0;  // continuation bytes still due for the current character
};

}  // namespace quorlane::ui
