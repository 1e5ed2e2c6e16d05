#pragma once
// Claude Code's menus as a pane shows them: option lines in a column, the selected one
// marked "❯", with or without "N. " numbers in front (older versions numbered them and took
// a digit; today's take only arrows). Answers are picked by the option's text and reached by
// moving the selection, so they hold for either layout.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::relay {

inline constexpr std::string_view kSelectedMarker = "❯";

struct Menu {
  // The first line of each option, without marker, number or surrounding blanks.
  std::vector<std::string> options;
  std::size_t selected = 0;  // index of the option marked ❯
};

// The lowest menu of a plain screen: at least two options around a line that starts with ❯
// and text (prompts echoed in the conversation and the prompt box start with ❯ as well, but
// stand alone). Lines indented deeper than the options (a description, the rest of a long
// option) belong to the option above them; a blank line or one indented less ends the menu.
// Box borders ("│") around the lines are ignored.
std::optional<Menu> ParseMenu(std::string_view plain);

// Whether an option's text says no or exit ("No, exit", "No, and tell Claude…").
bool Refuses(std::string_view option);

// The first option that begins with "Yes" and does not refuse.
std::optional<std::size_t> AcceptingOption(const Menu& menu);

// The first option that says no or exit.
std::optional<std::size_t> RefusingOption(const Menu& menu);

// The first option equal to text ignoring letter case and any marks after it ("Dark mode ✔").
std::optional<std::size_t> OptionByText(const Menu& menu, std::string_view text);

// The keys that move the selection to target: Down or Up, one per row.
std::vector<std::string> MenuMoves(const Menu& menu, std::size_t target);

struct MenuKeys {
  std::function<void(const std::string& key)> press;
  std::function<void(std::chrono::milliseconds)> pause;
  // The pane's plain screen now ("" when it cannot be read); when empty, the selection is
  // taken to have arrived without looking.
  std::function<std::string()> screen;
};

// Picks option target: moves the selection there from the ❯ line, pausing after each key
// (keys that arrive together can reach Claude Code as one unknown sequence), looks until the
// pane shows it selected, then presses Enter. Returns whether Enter was pressed; when the
// selection never showed up there it was not, so nothing is chosen by mistake.
bool PickOption(const Menu& menu, std::size_t target, const MenuKeys& keys);

// The menu the pane shows, looking a few times while it is still being drawn.
std::optional<Menu> MenuOnScreen(const MenuKeys& keys);

}  // namespace quorlane::relay
