/*
 * Table-driven checks of the terminal styling helpers. They cover rendering a Style into ANSI
 * escape sequences under a process-wide colour profile, choosing that profile from a colour-term
 * value, matching hex colours to the 256-colour palette, measuring and truncating text by display
 * columns, and flattening outside text into one printable line. Render reads the global profile
 * set by SetColorProfile, so the fixture puts it back after every test.
 */
#include "ui/style.hpp"

#include <gtest/gtest.h>

namespace quorlane::ui {
namespace {

class StyleTest : public ::testing::Test {
 protected:
  // The colour profile is process-wide state, so each test returns it to true colour to keep later
  // tests from inheriting a 256-colour setting.
  void TearDown() override { SetColorProfile(ColorProfile::kTrueColor); }
};

TEST_F(StyleTest, RendersAttributesAndColoursPerProfile) {
  struct Case {
    const char* name;
    ColorProfile profile;
    Style style;
    const char* text;
    const char* want;
  };
  // In the 256-colour case #FF6B00 becomes 202, the xterm cube entry 16 + 36*5 + 6*1 + 0, since
  // 0x6B = 107 lies nearest the cube level 95. Attributes go into one SGR sequence ahead of the
  // colours, in a fixed order whatever order the builder calls came in.
  const Case cases[] = {
      {"plain style leaves text alone", ColorProfile::kTrueColor, Style(), "hi", "hi"},
      {"bold accent, 24-bit", ColorProfile::kTrueColor, Style().Foreground("#FF6B00").Bold(),
       "ORVANT", "\x1b[1;38;2;255;107;0mORVANT\x1b[0m"},
      {"bold accent, 256 colours", ColorProfile::kAnsi256, Style().Foreground("#FF6B00").Bold(),
       "ORVANT", "\x1b[1;38;5;202mORVANT\x1b[0m"},
      {"attributes in a fixed order", ColorProfile::kTrueColor,
       Style().Reverse().Underline().Faint().Bold(), "x", "\x1b[1;2;4;7mx\x1b[0m"},
      {"background", ColorProfile::kTrueColor, Style().Foreground("#000000").Background("#FFFFFF"),
       "▀", "\x1b[38;2;0;0;0;48;2;255;255;255m▀\x1b[0m"},
      {"empty text keeps both sequences", ColorProfile::kTrueColor, Style().Reverse(), "",
       "\x1b[7m\x1b[0m"},
      {"each line styled on its own", ColorProfile::kTrueColor, Style().Faint(), "a\nb",
       "\x1b[2ma\x1b[0m\n\x1b[2mb\x1b[0m"},
      {"bad colour is left out", ColorProfile::kTrueColor, Style().Foreground("#GG0000").Bold(),
       "x", "\x1b[1mx\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Styles are built before any profile is set, so Render must read the profile when it runs
    // rather than when the Style is made.
    SetColorProfile(c.profile);
    EXPECT_EQ(c.style.Render(c.text), c.want);
  }
}

TEST_F(StyleTest, ColourTermValuesChooseTheProfile) {
  struct Case {
    const char* value;
    ColorProfile want;
  };
  // Only exact lowercase matches select true colour. Empty, upper-case or other values fall back
  // to 256 colours.
  for (const Case& c :
       {Case{"truecolor", ColorProfile::kTrueColor}, Case{"24bit", ColorProfile::kTrueColor},
        Case{"", ColorProfile::kAnsi256}, Case{"TRUECOLOR", ColorProfile::kAnsi256},
        Case{"yes", ColorProfile::kAnsi256}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ProfileForColorTerm(c.value), c.want);
  }
}

TEST_F(StyleTest, NearestPaletteEntry) {
  struct Case {
    const char* hex;
    int want;
  };
  // #888888 goes to cube entry 102 because cube level 135 is 1 away and grey 138 is 2 away.
  // #666666 goes to grey 241 because grey level 98 is 4 away and cube level 95 is 7 away.
  const Case
      cases[] =
          {
              {"#000000", 16},  {"#FFFFFF", 231}, {"#FF0000", 196}, {"#00FF88", 48},
              {"#888888", 102}, {"#666666", 241}, {"#CCCCCC", 252}, {"#552200", 52},
              {"#121212", 233},  // a dark grey is nearer the grey ramp than the cube
          };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto rgb = ParseHexColor(c.hex);
    ASSERT_TRUE(rgb);
    EXPECT_EQ(Nearest256(*rgb), c.want);
  }
  // The three-digit shorthand doubles each digit. Five digits or an empty string give no colour.
  EXPECT_EQ(ParseHexColor("#abc"), (Rgb{0xaa, 0xbb, 0xcc}));
  EXPECT_FALSE(ParseHexColor("#12345"));
  EXPECT_FALSE(ParseHexColor(""));
}

TEST_F(StyleTest, DisplayWidthSkipsEscapesAndCountsWideCharacters) {
  struct Case {
    const char* text;
    int want;
  };
  // Box-drawing and arrow symbols count one column each, CJK characters two and a combining mark
  // zero. The OSC 8 hyperlink wrapper, ended by BEL, counts nothing.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[1;38;2;255;107;0mabc\x1b[0m", 3},
      {"▸ ─┴─ █ ╔═╗", 11},
      {"日本", 4},
      {"e\xcc\x81", 1},  // e + combining acute
      {"\x1b]8;;http://x\x07link\x1b]8;;\x07", 4},
      {"\xff", 1},  // not UTF-8: one column
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
  EXPECT_EQ(StripAnsi("\x1b[7mF1\x1b[0m\x1b[38;5;202m Help\x1b[0m"), "F1 Help");
}

TEST_F(StyleTest, TruncateKeepsEscapesAndWholeCharacters) {
  // The reset after the cut point is kept, so the styling is still closed after truncation.
  EXPECT_EQ(TruncateToWidth("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(TruncateToWidth("a日本", 2), "a");  // the wide character does not fit in one column
  EXPECT_EQ(TruncateToWidth("abc", 10), "abc");
  EXPECT_EQ(TruncateToWidth("abc", 0), "");
}

TEST_F(StyleTest, PrintableLineKeepsOutsideTextOnOneSafeLine) {
  struct Case {
    std::string in, want;
  };
  // Line breaks and tabs become spaces, and a run of them collapses to one space. ESC, BEL, DEL
  // and C1 controls are dropped, but the printable bytes after an ESC stay. Bidirectional override
  // marks vanish, and each byte of a broken UTF-8 sequence becomes a replacement character.
  const std::vector<Case> cases = {
      {"fix the\nbug\r\n\tplease", "fix the bug please"},
      {"red \x1b[31mtext\x1b]0;title\x07 end", "red [31mtext]0;title end"},
      {"bell\x07 del\x7f c1\xc2\x9b done", "bell del c1 done"},
      {"cut emoji \xf0\x9f\x98", "cut emoji \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // one per byte
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac日本 ok",
       "evil日本 ok"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableLine(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorlane::ui
