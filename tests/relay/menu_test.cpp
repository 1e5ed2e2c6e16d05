// Claude Code's menus read from screens: the real ones of 2.1.347 and the older numbered
// layout.

#include <gtest/gtest.h>

#include "relay/menu.hpp"
#include "relay/screen_recognition.hpp"
#include "watcher_support.hpp"

namespace quorlane::relay {
namespace {

using testing::ClaudeScreen;
using Strings = std::vector<std::string>;

TEST(MenuTest, ReadsOptionsAndSelection) {
  struct Case {
    std::string name, screen;
    Strings options;
    std::size_t selected;
  };
  const Strings trust = {"No, exit", "Yes, I trust this folder"};
  // In the wrapped case the line "/work/project" adds nothing to option 2's text, and the marker
  // on option 3 gives selected 2. In the box case the │ borders and padding stay out of the
  // options.
  const std::vector<Case> cases = {
      {"trust prompt", ClaudeScreen("trust_prompt.txt"), trust, 0},
      {"trust prompt with escapes", StripEscapes(ClaudeScreen("trust_prompt.ansi")), trust, 0},
      {"trust prompt after Down", StripEscapes(ClaudeScreen("trust_prompt_selected_yes.ansi")),
       trust, 1},
      {"bypass warning", ClaudeScreen("bypass_warning.txt"), {"No, exit", "Yes, I accept"}, 0},
      // Below earlier prompts, which the conversation shows after a ❯ as well.
      {"permission dialog",
       ClaudeScreen("permission_dialog.txt"),
       {"Yes", "Yes, and always allow access to /tmp/jobs-cap/proj from this project",
        "Yes, and switch to auto mode · auto mode handles these prompts for you", "No"},
       0},
      {"question with descriptions",
       StripEscapes(ClaudeScreen("question.ansi")),
       {"Red", "Blue", "Green", "Type something else"},
       0},
      {"older numbered layout",
       " Do you trust the files in this folder?\n\n ❯ 1. Yes, proceed\n   2. No, exit\n\n"
       " Enter to confirm · Esc to exit\n",
       {"Yes, proceed", "No, exit"},
       0},
      // Descriptions and wrapped text continue the option above; the marker may sit low.
      {"wrapped, selection last",
       " Do you want to proceed?\n   1. Yes\n   2. Yes, and don't ask again for git commands in\n"
       "      /work/project\n ❯ 3. No, and tell Claude what to do differently (esc)\n\n",
       {"Yes", "Yes, and don't ask again for git commands in",
        "No, and tell Claude what to do differently (esc)"},
       2},
      {"in a box",
       "╭──────────────╮\n│ Proceed?     │\n│ ❯ 1. Yes     │\n│   2. No      │\n╰──────────────╯\n",
       {"Yes", "No"},
       0},
  };
  // ASSERT ends the test at the first case with no menu, since the next lines dereference it; each
  // message names the case.
  for (const auto& c : cases) {
    auto menu = ParseMenu(c.screen);
    ASSERT_TRUE(menu) << c.name;
    EXPECT_EQ(menu->options, c.options) << c.name;
    EXPECT_EQ(menu->selected, c.selected) << c.name;
  }
  // The prompt box, empty or not, is no menu; nor is a screen without a marker.
  EXPECT_FALSE(ParseMenu(StripEscapes(ClaudeScreen("prompt.ansi"))));
  EXPECT_FALSE(ParseMenu(
      "────\n❯ Yes, fix the bug\n────\n  ⏵⏵ bypass permissions on\n"));
  EXPECT_FALSE(ParseMenu(" 1. Yes, I trust this folder\n 2. No, exit\n"));
}

// AcceptingOption gives the first option that says yes and neither no nor exit. {No, Yes, and
// don't ask again, Yes} gives 1, not the plain Yes at 2, and a list with no such option gives
// nullopt.
TEST(MenuTest, AcceptsOnlyAYesThatSaysNeitherNoNorExit) {
  struct Case {
    Strings options;
    std::optional<std::size_t> accepting;
  };
  const std::vector<Case> cases = {
      {{"No, exit", "Yes, I trust this folder"}, 1},
      {{"Yes, proceed", "No, exit"}, 0},
      {{"No", "Yes, and don't ask again", "Yes"}, 1},
      {{"Yes, but exit", "yes, no", "Exit"}, std::nullopt},
      {{"Not now", "Later"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every menu here is built with selection 0, so the expected index does not depend on the
    // current selection.
    EXPECT_EQ(AcceptingOption(Menu{c.options, 0}), c.accepting)
        << ::testing::PrintToString(c.options);
  }
  // Refuses matches no and exit as whole words in any case: "No, EXIT" refuses, while "Nothing"
  // and "nope" only begin with no.
  EXPECT_TRUE(Refuses("No, and tell Claude what to do differently"));
  EXPECT_TRUE(Refuses("No, EXIT"));
  EXPECT_FALSE(Refuses("Nothing to see, nope"));

  // MenuMoves lists one arrow key per step from selected to the target: 1 to 0 is one Up, 1 to 1
  // is nothing, and 0 to 2 is two Downs.
  const Menu menu{{"a", "b", "c"}, 1};
  EXPECT_EQ(MenuMoves(menu, 0), Strings{"Up"});
  EXPECT_EQ(MenuMoves(menu, 1), Strings{});
  EXPECT_EQ(MenuMoves(Menu{{"a", "b", "c"}, 0}, 2), (Strings{"Down", "Down"}));
}

}  // namespace
}  // namespace quorlane::relay
