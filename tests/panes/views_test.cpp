// The panes' pages as pure functions of their models: golden texts with the escapes
// stripped for layout, and a few exact texts for the colours.

#include <gtest/gtest.h>

#include "golden.hpp"
#include "panes/bar_model.hpp"
#include "panes/help_model.hpp"
#include "panes/info_model.hpp"
#include "panes/layout.hpp"
#include "panes/theme.hpp"
#include "ui/style.hpp"

namespace quorlane::panes {
namespace {

using testing::ExpectGolden;

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorProfile(ui::ColorProfile::kTrueColor); }

  // An info pane that talks to no orchestrator.
  static InfoModel infoModel(int width, int height) {
    InfoModel m(std::make_shared<Client>("/nonexistent/control.sock"), "", false);
    m.scanSessions = nullptr;
    m.startStream = nullptr;
    m.Update(ui::WindowSizeMsg{width, height});
    // A model filled by one status message with the values the live tests look for: the URL the QR
    // code encodes, the PIN 42k7, and two panes of which only the first is active.
    return m;
  }

  static InfoModel liveModel(int width) {
    InfoModel m = infoModel(width, 40);
    m.Update(statusUpdatedMsg{
        StatusResponse{"ab12cd34", "ab12cd34", "https://x.io/l/ab", "42k7", 3, "1m5s", "live"},
        std::vector<core::PaneStatus>{{"main", "Agent 1", true}, {"p2", "Agent 2", false}}});
    return m;
  }
};

// Each tick count starts from a fresh model; by the counters test below, 20 ticks lie in phase 0,
// 40 is the first tick of phase 1 and 65 the first of phase 2, so each golden shows one phase.
TEST_F(ViewsTest, LobbyAnimation) {
  for (int ticks : {20, 40, 65}) {
    SCOPED_TRACE(ticks);
    InfoModel m = infoModel(80, 30);
    for (int i = 0; i < ticks; ++i) m.Update(LobbyTickMsg{});
    ExpectGolden("lobby_" + std::to_string(ticks), ui::StripAnsi(m.View()));
  }
}

TEST_F(ViewsTest, LobbyCountersAndDegenerateSizes) {
  InfoModel m = infoModel(80, 30);
  struct Step {
    int ticks;  // total ticks so far
    int phase, transFrame;
  };
  // done counts the ticks already sent, so each step sends only the difference and the model
  // advances without being rebuilt.
  int done = 0;
  // Phase 0 lasts through tick 39. Phase 1 starts at tick 40 with transFrame counting up one per
  // tick, reaching 24 at tick 64. At tick 65 phase 2 starts with transFrame held at 25, still 25
  // after 500 ticks while lobbyFrame keeps counting.
  for (const Step& s : {Step{39, 0, 0}, Step{40, 1, 0}, Step{41, 1, 1}, Step{64, 1, 24},
                        Step{65, 2, 25}, Step{500, 2, 25}}) {
    for (; done < s.ticks; ++done) m.Update(LobbyTickMsg{});
    EXPECT_EQ(m.lobbyFrame, s.ticks);
    EXPECT_EQ(m.lobbyPhase, s.phase) << "after " << s.ticks;
    EXPECT_EQ(m.lobbyTransFrame, s.transFrame) << "after " << s.ticks;
  }
  // One row leaves no row to draw (the last row stays free); no size draws nothing.
  EXPECT_EQ(infoModel(80, 1).View(), "");
  // A width of zero also draws nothing.
  EXPECT_EQ(infoModel(0, 30).View(), "");
  // A model that was never sent a window size draws nothing either.
  InfoModel fresh(std::make_shared<Client>("/nonexistent"), "", false);
  EXPECT_EQ(fresh.View(), "");
}

TEST_F(ViewsTest, LiveViewPlacesTheQRCodeByWidth) {
  // Narrow: the code goes below the left column, indented by max(2, (40 - 29) / 2) = 5.
  ExpectGolden("live_narrow", ui::StripAnsi(liveModel(40).View()));
  // Wide: the code sits beside the left column, starting one line below its top.
  ExpectGolden("live_wide", ui::StripAnsi(liveModel(100).View()));
}

TEST_F(ViewsTest, LiveViewDetails) {
  InfoModel m = liveModel(100);
  const std::string view = ui::StripAnsi(m.viewLive());
  // The spaced PIN puts its characters 13 columns apart.
  const size_t line = view.find("    4            2            k            7   ");
  EXPECT_NE(line, std::string::npos) << view;
  // A URL without a host gives no join hint.
  m.URL = "not a url";
  EXPECT_EQ(ui::StripAnsi(m.viewLive()).find("/join"), std::string::npos);
  // Without PIN, URL and panes only the session block remains.
  InfoModel bare = infoModel(60, 20);
  bare.Phase = "live";
  bare.SessionID = "s1";
  // At 60 columns the rule is 58 box characters after a one-column indent. With no status received
  // the uptime is empty and the viewer count is 0.
  EXPECT_EQ(
      ui::StripAnsi(bare.viewLive()),
      "\n ● LIVE                            ORVANTA BROADCAST SYSTEM \n"
      " " +
          std::string() +
          [] {
            std::string r;
            for (int i = 0; i < 58; ++i) r += "─";
            return r;
          }() +
          "\n\n SESSION\n  ID:       s1\n  Uptime:   \n  Viewers:  0\n");
}

TEST_F(ViewsTest, StartingSettingsAndSessionPages) {
  InfoModel m = infoModel(80, 30);
  // Setting Phase directly picks the starting page without any status message.
  m.Phase = "starting";
  ExpectGolden("starting", ui::StripAnsi(m.View()));

  // Each j moves the menu selection down one entry, so two presses reach the third entry, which
  // enter opens.
  m.Phase = "menu";
  m.Update(ui::KeyMsg{"j"});
  m.Update(ui::KeyMsg{"j"});
  m.Update(ui::KeyMsg{"enter"});  // Settings
  // In the settings page, down moves to the next setting and space toggles it.
  m.Update(ui::KeyMsg{"down"});
  m.Update(ui::KeyMsg{" "});  // project info off
  ExpectGolden("settings", ui::StripAnsi(m.View()));

  // esc leaves settings for the menu, where k moves back up one entry. Sessions is emptied first
  // so the golden shows the empty list.
  m.Update(ui::KeyMsg{"esc"});
  m.Update(ui::KeyMsg{"k"});
  m.Sessions.clear();
  m.Update(ui::KeyMsg{"enter"});  // Resume Session
  ASSERT_EQ(m.SubView, "sessions");
  ExpectGolden("sessions_empty", ui::StripAnsi(m.View()));
}

// Prompts come from transcripts: a multi-line one keeps the two-line layout, and escape
// bytes never reach the terminal.
TEST_F(ViewsTest, SessionListDrawsPromptsOnOneSafeLine) {
  InfoModel m = infoModel(80, 30);
  // The first prompt mixes \n and \r\n breaks. The second carries an erase-display sequence and a
  // window-title sequence ended by BEL.
  m.Sessions = {sessionEntry{"0a0c1e2f-aaaa", "first\nsecond\r\nthird", "2026-12-01 10:00", 3},
                sessionEntry{"1a0c1e2f-aaaa",
                             "\x1b[2J\x1b]0;owned\x07"
                             "clear",
                             "2026-12-01 10:01", 1}};
  m.SubView = "sessions";
  const std::string view = ui::StripAnsi(m.View());
  // Every line break, \r\n included, becomes one space, and the prompt sits six columns in under
  // its ID line.
  const std::string plain = "      first second third\n";
  // Only the first eight characters of an ID are shown, and ▸ marks the selected entry.
  EXPECT_NE(view.find("▸ 0a0c1e2f  2026-12-01 10:00\n" + plain), std::string::npos) << view;
  // The ESC and BEL bytes are dropped while the printable rest of each sequence stays as text.
  EXPECT_NE(view.find("   1a0c1e2f  2026-12-01 10:01\n      [2J]0;ownedclear\n"), std::string::npos)
      << view;
  // The unstripped view is checked so that StripAnsi cannot be what removed the sequence.
  EXPECT_EQ(m.View().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(m.View().find('\x07'), std::string::npos);
}

TEST_F(ViewsTest, SessionListScrollsSixAtATime) {
  InfoModel m = infoModel(80, 30);
  m.scanSessions = nullptr;
  for (int i = 0; i < 10; ++i) {
    // Entry 5 has an empty prompt and entry 9 a prompt lengthened by 60 x, so the golden covers
    // both the empty and the overlong case.
    m.Sessions.push_back(sessionEntry{
        std::to_string(i) + "a0c1e2f-aaaa-4bbb-8ccc-000000000000",
        i == 5 ? "" : "prompt " + std::to_string(i) + std::string(i == 9 ? 60 : 0, 'x'),
        "2026-12-0" + std::to_string(i % 9 + 1) + " 10:0" + std::to_string(i), i + 1});
  }
  m.SubView = "sessions";
  // Nine downs reach the last entry. With six rows visible the scroll becomes 9 − 6 + 1 = 4,
  // putting the selection on the bottom row.
  for (int i = 0; i < 9; ++i) m.Update(ui::KeyMsg{"down"});
  EXPECT_EQ(m.SessionIndex, 9);
  EXPECT_EQ(m.SessionScroll, 4);
  ExpectGolden("sessions_scrolled", ui::StripAnsi(m.View()));
  m.Update(ui::KeyMsg{"down"});  // already at the end
  EXPECT_EQ(m.SessionIndex, 9);
  // Index 4 is still the top row of the window 4–9, so the scroll does not move.
  for (int i = 0; i < 5; ++i) m.Update(ui::KeyMsg{"k"});
  EXPECT_EQ(m.SessionIndex, 4);
  EXPECT_EQ(m.SessionScroll, 4);
  // Going above the window's top pulls the scroll up to the selection.
  m.Update(ui::KeyMsg{"up"});
  EXPECT_EQ(m.SessionIndex, 3);
  EXPECT_EQ(m.SessionScroll, 3);
}

TEST_F(ViewsTest, HelpScreenInBothVariants) {
  for (bool vscode : {false, true}) {
    SCOPED_TRACE(vscode);
    HelpModel h(vscode);
    h.Update(ui::WindowSizeMsg{80, 50});
    ExpectGolden(vscode ? "help_vscode" : "help", ui::StripAnsi(h.View()));
  }
  // Shorter than the text: the bottom row follows it directly.
  HelpModel shortScreen;
  shortScreen.Update(ui::WindowSizeMsg{80, 10});
  const std::string text = ui::StripAnsi(shortScreen.View());
  EXPECT_NE(text.find("for verbose logging\n F1 Info  F9 Help  F10 Stop"), std::string::npos);
  // Without a window size the help screen draws nothing.
  EXPECT_EQ(HelpModel().View(), "");
}

TEST_F(ViewsTest, BarWithOneAndTwoPanes) {
  BarModel bar(std::make_shared<Client>("/nonexistent"), false);
  bar.Panes = {{"main", "Agent 1", true}, {"p2", "Agent 2", false}};
  EXPECT_EQ(bar.View(), "") << "no size yet";
  bar.Update(ui::WindowSizeMsg{120, 2});
  // At 120 columns both rows appear: the tabs, with ▸ on the active pane and │ between tabs, above
  // the function-key legend.
  EXPECT_EQ(ui::StripAnsi(bar.View()),
            " ▸ Agent 1 │ Agent 2\n"
            " F1 Info F2 New F3 ◀ Agent F4 Agent ▶ F5 Close F6 Restart F9 Help F10 Stop");
  // With a single pane the tab row is left out and only the legend remains.
  bar.Panes = {{"main", "a-very-long-agent-name", true}};
  EXPECT_EQ(ui::StripAnsi(bar.View()),
            " F1 Info F2 New F3 ◀ Agent F4 Agent ▶ F5 Close F6 Restart F9 Help F10 Stop");
  bar.Panes.push_back({"p2", "Agent 2", false});
  // A tab name is cut to its first 12 bytes.
  EXPECT_EQ(ui::StripAnsi(bar.renderPaneTabs()), " ▸ a-very-long- │ Agent 2");
  // In VSCode mode the labels become ^b forms, with F10 shown as ^b0.
  bar.VSCode = true;
  EXPECT_EQ(ui::StripAnsi(bar.renderFKeyRow()),
            " ^b1 Info ^b2 New ^b3 ◀ Agent ^b4 Agent ▶ ^b5 Close ^b6 Restart ^b9 Help ^b0 Stop");
}

TEST_F(ViewsTest, ColoursOfLegendTabsAndTitles) {
  // The key is drawn reversed (SGR 7) and the action in true colour 255;107;0, each closed by its
  // own reset.
  EXPECT_EQ(RenderFKeyEntry("F1", " Help"), "\x1b[7mF1\x1b[0m\x1b[38;2;255;107;0m Help\x1b[0m");
  EXPECT_EQ(RenderFKeyEntry("", ""), FKeyLabel().Render("") + FKeyAction().Render(""));
  // Empty parts still get their opening and reset codes, so an empty entry is not an empty string.
  EXPECT_EQ(RenderFKeyEntry("", ""), "\x1b[7m\x1b[0m\x1b[38;2;255;107;0m\x1b[0m");

  BarModel bar(std::make_shared<Client>("/nonexistent"), false);
  bar.Panes = {{"a", "one", false}, {"b", "two", true}};
  // Inactive tabs are dim (SGR 2), and the active tab gets the action colour and ▸.
  EXPECT_EQ(bar.renderPaneTabs(), " \x1b[2mone\x1b[0m │ \x1b[38;2;255;107;0m▸ two\x1b[0m");

  // Under the 256-colour profile the title comes out bold in palette colour 202.
  ui::SetColorProfile(ui::ColorProfile::kAnsi256);
  InfoModel m = infoModel(80, 30);
  m.Phase = "starting";
  const std::string view = m.View();
  EXPECT_EQ(view.substr(0, view.find('\n', 1)),
            "\n \x1b[1;38;5;202mORVANTA BROADCAST SYSTEM\x1b[0m");
}

TEST_F(ViewsTest, InfoFunctionKeyRowSpreadsOrFallsBack) {
  InfoModel m = infoModel(120, 30);
  // At 120 columns the free space is spread between the entries.
  EXPECT_EQ(ui::StripAnsi(m.renderInfoFKeyRow()),
            " F1 Coding Agent       F2 New       F3 ◀ Agent      F4 Agent ▶      F5 Close     "
            " F6 Restart      F9 Help      F10 Stop");
  m.VSCode = true;
  m.Width = 60;
  // At 60 columns the ^b row cannot be spread, so it falls back to single spaces, and the two
  // arrow entries drop their Agent word.
  EXPECT_EQ(ui::StripAnsi(m.renderInfoFKeyRow()),
            " ^b1 Coding Agent ^b2 New ^b3 ◀ ^b4 ▶ ^b5 Close ^b6 Restart ^b9 Help ^b0 Stop");
}

TEST(LayoutTest, JustifyAcrossWidth) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    int width;
    std::string want;
  };
  // The results fill width minus one column. For width 13, the leading space and six letters leave
  // 5 spaces for 2 gaps, shared as 3 then 2. For width 10, 2 spaces for 2 gaps leave nothing to
  // spread.
  const Case cases[] = {
      {"no entries", {}, 40, ""},
      {"one entry is not spread", {"ab"}, 40, " ab"},
      {"free space shared, first gaps one more", {"ab", "cd", "ef"}, 13, " ab   cd  ef"},
      {"free space equal to the gaps falls back", {"ab", "cd", "ef"}, 10, " ab cd ef"},
      {"no width falls back", {"ab", "cd"}, 0, " ab cd"},
      {"too narrow falls back", {"abc", "def"}, 4, " abc def"},
      {"escapes take no room", {"\x1b[7mab\x1b[0m", "cd"}, 10, " \x1b[7mab\x1b[0m    cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(justifyAcrossWidth(c.entries, c.width), c.want);
  }
}

TEST(LayoutTest, JoinPadAndCut) {
  EXPECT_EQ(joinLeftRight("ab", "cd", 10), " ab    cd ");
  // When both sides do not fit, they are joined by one space and the result runs past the width.
  EXPECT_EQ(joinLeftRight("abcdef", "ghij", 8), " abcdef ghij ");
  // Padding counts display columns, so the three-byte ▸ counts as one.
  EXPECT_EQ(padToWidth("▸ x", 5), "▸ x  ");
  EXPECT_EQ(padToWidth("abcdef", 3), "abcdef");
  EXPECT_EQ(firstBytes("abcdefghijklmnopqrstuv", 12), "abcdefghijkl");
  // A cut inside a character backs off to its start instead of leaving half of it.
  EXPECT_EQ(firstBytes("Agent—ünïcode", 7), "Agent");
  // Two empty lines are added after the content, so row lands on the fifth line for a height of
  // six.
  EXPECT_EQ(placeAtBottom("a\nb", "row", 6), "a\nb\n\n\nrow");
  // When the content already exceeds the height, row follows the last line with no newline
  // between.
  EXPECT_EQ(placeAtBottom("a\nb\nc\nd", "row", 3),
            "a\nb\nc\nd"
            "row");
}

}  // namespace
}  // namespace quorlane::panes
