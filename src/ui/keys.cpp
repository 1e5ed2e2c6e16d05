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
    case TERMKEY_SYM_UP: return "up";
    case TERMKEY_SYM_DOWN: return "down";
    case TERMKEY_SYM_LEFT: return "left";
    case TERMKEY_SYM_RIGHT: return "right";
    case TERMKEY_SYM_ENTER: return "enter";
    case TERMKEY_SYM_ESCAPE: return "esc";
    case TERMKEY_SYM_TAB: return "tab";
    case TERMKEY_SYM_BACKSPACE: return "backspace";
    case TERMKEY_SYM_DEL: return "backspace";  // most terminals send DEL for backspace
    case TERMKEY_SYM_DELETE: return "delete";
    case TERMKEY_SYM_SPACE: return " ";
    case TERMKEY_SYM_HOME: return "home";
    case TERMKEY_SYM_END: return "end";
    case TERMKEY_SYM_PAGEUP: return "pgup";
    case TERMKEY_SYM_PAGEDOWN: return "pgdown";
    case TERMKEY_SYM_INSERT: return "insert";
    default: return {};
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
        if (text.size() == 1 && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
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

int KeyDecoder::WaitMs() const { return m_impl->tk ? termkey_get_waittime(m_impl->tk) : 50; }

std::vector<std::string> KeyDecoder::Push(std::string_view bytes) {
  if (!m_impl->tk) return {};
  std::vector<std::string> keys;
  while (!bytes.empty()) {
    // libtermkey's buffer is bounded; feed what fits and drain in between.
    const size_t taken = termkey_push_bytes(m_impl->tk, bytes.data(), bytes.size());
    auto more = drain(false);
    keys.insert(keys.end(), more.begin(), more.end());
    if (taken == 0 || taken == static_cast<size_t>(-1)) break;
    bytes.remove_prefix(taken);
  }
  return keys;
}

std::vector<std::string> KeyDecoder::Flush() {
  if (!m_impl->tk) return {};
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
