#include "relay/menu.hpp"

#include <cctype>

#include "core/debug.hpp"
#include "platform/format.hpp"
#include "relay/answers.hpp"

namespace quorlane::relay {
namespace {

constexpr std::string_view kBorder = "│";
constexpr std::chrono::milliseconds kKeyPause{100};
// Looks at the pane, kKeyPause apart, for a menu or a moved selection to show.
constexpr int kLooks = 20;

bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ') return false;
  }
  return true;
}

std::size_t leadingSpaces(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return n;
}

// The line without a box border on either side.
std::string_view unboxed(std::string_view line) {
  const std::size_t lead = leadingSpaces(line);
  if (line.substr(lead).starts_with(kBorder)) line.remove_prefix(lead + kBorder.size());
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  if (line.ends_with(kBorder)) line.remove_suffix(kBorder.size());
  return line;
}

// An option's text: "N. " in front and blanks around removed.
std::string optionText(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits > 0 && text.substr(digits).starts_with(". ")) text.remove_prefix(digits + 2);
  return Trim(std::string(text));
}

struct MarkedLine {
  std::size_t column;     // where the option's text begins, in terminal columns
  std::string_view text;  // from there on
};

// A line "   ❯ text": blanks, the marker, blanks, text.
std::optional<MarkedLine> marked(std::string_view line) {
  const std::size_t lead = leadingSpaces(line);
  if (!line.substr(lead).starts_with(kSelectedMarker)) return std::nullopt;
  std::string_view rest = line.substr(lead + kSelectedMarker.size());
  const std::size_t gap = leadingSpaces(rest);
  if (gap == 0 || gap == rest.size()) return std::nullopt;
  return MarkedLine{lead + 1 + gap, rest.substr(gap)};
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
    std::size_t end = at;
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

bool equalsAscii(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// The menu whose selected option is on line markedAt.
Menu menuAt(const std::vector<std::string_view>& lines, std::size_t markedAt,
            const MarkedLine& mark) {
  // Lines of the option column: at least as deep as the options, not blank.
  auto inMenu = [&](std::string_view line) {
    return !blank(line) && leadingSpaces(line) >= mark.column && !marked(line);
  };
  std::size_t first = markedAt;
  while (first > 0 && inMenu(lines[first - 1])) --first;
  std::size_t last = markedAt;
  while (last + 1 < lines.size() && inMenu(lines[last + 1])) ++last;

  Menu menu;
  for (std::size_t i = first; i <= last; ++i) {
    // Deeper lines are skipped: only an option's first line counts.
    if (i == markedAt) {
      menu.selected = menu.options.size();
      menu.options.push_back(optionText(mark.text));
    } else if (leadingSpaces(lines[i]) == mark.column) {
      menu.options.push_back(optionText(lines[i].substr(mark.column)));
    }
  }
  return menu;
}

}  // namespace

std::optional<Menu> ParseMenu(std::string_view plain) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= plain.size();) {
    std::size_t nl = plain.find('\n', at);
    if (nl == std::string_view::npos) nl = plain.size();
    lines.push_back(unboxed(plain.substr(at, nl - at)));
    at = nl + 1;
  }
  // From the bottom: earlier prompts echoed in the conversation start with ❯ too, and the
  // prompt box holds one line, a menu at least two.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (auto mark = marked(lines[i])) {
      if (Menu menu = menuAt(lines, i, *mark); menu.options.size() >= 2) return menu;
    }
  }
  return std::nullopt;
}

bool Refuses(std::string_view option) {
  for (auto w : words(option)) {
    if (equalsAscii(w, "no") || equalsAscii(w, "exit")) return true;
  }
  return false;
}

std::optional<std::size_t> AcceptingOption(const Menu& menu) {
  for (std::size_t i = 0; i < menu.options.size(); ++i) {
    const auto w = words(menu.options[i]);
    if (!w.empty() && equalsAscii(w.front(), "yes") && !Refuses(menu.options[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> RefusingOption(const Menu& menu) {
  for (std::size_t i = 0; i < menu.options.size(); ++i) {
    if (Refuses(menu.options[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> OptionByText(const Menu& menu, std::string_view text) {
  // Without marks after the words: a trailing "✔", blanks and other bytes beyond ASCII.
  auto bare = [](std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || static_cast<unsigned char>(s.back()) >= 0x80)) {
      s.remove_suffix(1);
    }
    return s;
  };
  for (std::size_t i = 0; i < menu.options.size(); ++i) {
    if (EqualFold(bare(menu.options[i]), bare(text))) return i;
  }
  return std::nullopt;
}

std::vector<std::string> MenuMoves(const Menu& menu, std::size_t target) {
  std::vector<std::string> keys;
  for (std::size_t i = menu.selected; i < target; ++i) keys.emplace_back("Down");
  for (std::size_t i = target; i < menu.selected; ++i) keys.emplace_back("Up");
  return keys;
}

bool PickOption(const Menu& menu, std::size_t target, const MenuKeys& keys) {
  if (target >= menu.options.size()) return false;
  for (const auto& key : MenuMoves(menu, target)) {
    keys.press(key);
    keys.pause(kKeyPause);
  }
  bool selected = !keys.screen;
  for (int look = 0; !selected && look < kLooks; ++look) {
    if (look > 0) keys.pause(kKeyPause);
    const auto now = ParseMenu(keys.screen());
    selected = now && now->selected == target && now->options == menu.options;
  }
  if (!selected) {
    core::Debugf("[menu] selection did not reach {}; not confirming", Quote(menu.options[target]));
    return false;
  }
  keys.press("Enter");
  return true;
}

std::optional<Menu> MenuOnScreen(const MenuKeys& keys) {
  if (!keys.screen) return std::nullopt;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) keys.pause(kKeyPause);
    if (auto menu = ParseMenu(keys.screen())) return menu;
  }
  return std::nullopt;
}

}  // namespace quorlane::relay
