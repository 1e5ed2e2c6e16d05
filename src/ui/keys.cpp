#include "ui/keys.hpp"

#include <termkey.h>

namespace quorlane::ui {
namespace {

std::string modifierPrefix(int mods) {
  std::string prefix;
  if (mods & TERMKEY_KEYMOD_CTRL) prefix += "ctrl+";
  if (mods & TERMKEY_KEYMOD_ALT) prefix += "alt+";
  if (mods & TERMKEY_KEYMOD_SHIFT) prefix += "shift+";
  return prefix;
}

std::string symName(TermKeySym sym) {
  switch (sym) {
    case TERMKEY_SYM_UP:
      return "up";
    case TERMKEY_SYM_DOWN:
      return "down";
    case TERMKEY_SYM_LEFT:
      return "left";
    case TERMKEY_SYM_RIGHT:
      return "right";
    case TERMKEY_SYM_ENTER:
      return "enter";
    case TERMKEY_SYM_ESCAPE:
      return "esc";
    case TERMKEY_SYM_TAB:
      return "tab";
    case TERMKEY_SYM_BACKSPACE:
      return "backspace";
    case TERMKEY_SYM_DEL:
      return "backspace";  // most terminals send DEL for backspace
    case TERMKEY_SYM_DELETE:
      return "delete";
    case TERMKEY_SYM_SPACE:
      return " ";
    case TERMKEY_SYM_HOME:
      return "home";
    case TERMKEY_SYM_END:
      return "end";
    case TERMKEY_SYM_PAGEUP:
      return "pgup";
    case TERMKEY_SYM_PAGEDOWN:
      return "pgdown";
    case TERMKEY_SYM_INSERT:
      return "insert";
    default:
      return {};
  }
}

// The name of one decoded key; empty for events that are not keys (mouse, reports).
std::string keyName(const TermKeyKey& key) {
  switch (key.type) {
    case TERMKEY_TYPE_UNICODE: {
      std::string text = key.utf8;
      int mods = key.modifiers;
      if (mods & TERMKEY_KEYMOD_CTRL) {
        // libtermkey reports ctrl+letter with the letter as typed; names use lower case.
        if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z')
          text[0] = char(text[0] - 'A' + 'a');
      }
      mods &= ~TERMKEY_KEYMOD_SHIFT;  // the shifted character already says it
      return modifierPrefix(mods) + text;
    }
    case TERMKEY_TYPE_KEYSYM: {
      std::string name = symName(key.code.sym);
      if (name.empty()) return {};
      return modifierPrefix(key.modifiers) + name;
    }
    case TERMKEY_TYPE_FUNCTION:
      return modifierPrefix(key.modifiers) + "f" + std::to_string(key.code.number);
    default:
      return {};
  }
}

}  // namespace

struct KeyDecoder::Impl {
  TermKey* tk = nullptr;
};

KeyDecoder::KeyDecoder() : m_impl(std::make_unique<Impl>()) {
  // xterm's sequences cover tmux and the common terminal emulators; the space bar comes
  // through as a plain " ".
  m_impl->tk = termkey_new_abstract("xterm-256color", TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_CTRLC);
}

KeyDecoder::~KeyDecoder() {
  if (m_impl->tk) termkey_destroy(m_impl->tk);
}

int KeyDecoder::WaitMs() const {
  return m_impl->tk ? termkey_get_waittime(m_impl->tk) : 50;
}

// libtermkey 0.22 reads out of bounds on a CSI sequence with intermediate bytes (for
// example ESC [ space C, or the 8-bit CSI byte 0x9B) and crashes the pane. So CSI sequences
// are held here until they are complete and passed on only when well formed, and bytes that
// cannot be UTF-8 are dropped; broken sequences are dropped whole.
std::vector<KeyDecoder::Segment> KeyDecoder::screen(std::string_view bytes) {
  constexpr size_t kLongestSequence = 64;
  std::vector<Segment> segments;
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (m_held.empty()) {
      if (m_utf8Expect > 0) {
        if (b >= 0x80 && b <= 0xBF) {
          out.push_back(static_cast<char>(b));
          --m_utf8Expect;
          continue;
        }
        m_utf8Expect = 0;  // a broken character; b starts afresh
      }
      if (b >= 0x80 && b <= 0xBF) continue;  // stray continuation: libtermkey reads 0x9B as CSI
      if (b == 0xC0 || b == 0xC1 || b >= 0xF5) continue;  // never valid in UTF-8
      if (b >= 0xC2) m_utf8Expect = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
      if (b == 0x1b) {
        m_held.push_back('\x1b');
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    if (m_held.size() == 1) {  // after ESC
      if (b == '[') {
        m_held.push_back('[');
        continue;
      }
      m_held.clear();
      if (b >= 0x80 && !(b >= 0xC2 && b <= 0xF4)) continue;  // ESC + a byte that is dropped
      out.push_back('\x1b');  // ESC + anything else (alt+key, SS3) goes through as it is
      if (b == 0x1b) {
        // ESC ESC: the first is the Escape key. It is decoded now, so that whatever follows
        // the second can never complete a sequence with it.
        segments.push_back({std::move(out), true});
        out.clear();
      }
      --i;  // look at b again with nothing held
      continue;
    }
    if (b >= 0x20 && b <= 0x2F) {  // an intermediate byte: this sequence will be dropped
      m_dropHeld = true;
      m_held.push_back(static_cast<char>(b));
    } else if (b >= 0x30 && b <= 0x3F) {  // a parameter byte
      m_held.push_back(static_cast<char>(b));
      if (m_held.size() > kLongestSequence) m_dropHeld = true;
    } else if (b >= 0x40 && b <= 0x7E) {  // the final byte
      m_held.push_back(static_cast<char>(b));
      if (!m_dropHeld) out += m_held;
      m_held.clear();
      m_dropHeld = false;
    } else {  // not part of any CSI sequence: drop what was held, then take b afresh
      m_held.clear();
      m_dropHeld = false;
      --i;
    }
  }
  segments.push_back({std::move(out), false});
  return segments;
}

std::vector<std::string> KeyDecoder::Push(std::string_view input) {
  if (!m_impl->tk) return {};
  std::vector<std::string> keys;
  for (const Segment& segment : screen(input)) {
    std::string_view bytes = segment.bytes;
    while (!bytes.empty()) {
      // libtermkey's buffer is bounded; feed what fits and drain in between.
      const size_t taken = termkey_push_bytes(m_impl->tk, bytes.data(), bytes.size());
      auto more = drain(false);
      keys.insert(keys.end(), more.begin(), more.end());
      if (taken == 0 || taken == static_cast<size_t>(-1)) break;
      bytes.remove_prefix(taken);
    }
    auto rest = drain(segment.force);
    keys.insert(keys.end(), rest.begin(), rest.end());
  }
  return keys;
}

std::vector<std::string> KeyDecoder::Flush() {
  if (!m_impl->tk) return {};
  if (!m_held.empty()) {
    // A lone ESC, or the start of a sequence that never finished, is decoded as it stands
    // (ESC [ becomes alt+[); a sequence marked broken is dropped.
    if (!m_dropHeld) termkey_push_bytes(m_impl->tk, m_held.data(), m_held.size());
    m_held.clear();
    m_dropHeld = false;
  }
  return drain(true);
}

std::vector<std::string> KeyDecoder::drain(bool force) {
  std::vector<std::string> keys;
  m_pending = false;
  TermKeyKey key;
  while (true) {
    const TermKeyResult r =
        force ? termkey_getkey_force(m_impl->tk, &key) : termkey_getkey(m_impl->tk, &key);
    if (r == TERMKEY_RES_KEY) {
      std::string name = keyName(key);
      if (!name.empty()) keys.push_back(std::move(name));
      continue;
    }
    if (r == TERMKEY_RES_AGAIN) m_pending = true;
    break;
  }
  return keys;
}

}  // namespace quorlane::ui
