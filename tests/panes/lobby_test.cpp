#include "panes/lobby.hpp"

#include <gtest/gtest.h>

#include "panes/big_pin.hpp"
#include "ui/style.hpp"

namespace quorlane::panes {
namespace {

class LobbyTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetColorProfile(ui::ColorProfile::kTrueColor); }
};

TEST_F(LobbyTest, SplitStyledSGR) {
  struct Case {
    std::string styled, open, text, close;
  };
  const Case cases[] = {
      {"plain", "", "plain", ""},
      {"\x1b[1mbold\x1b[0m", "\x1b[1m", "bold", "\x1b[0m"},
      {"\x1b[1mno close", "\x1b[1m", "no close", ""},
      {"\x1b[1broken", "", "\x1b[1broken", ""},  // no "m" after the escape: left as it is
      {"\x1b[1ma\x1b[4mb\x1b[0m", "\x1b[1m", "a\x1b[4mb", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.styled);
    EXPECT_EQ(splitStyledSGR(c.styled), std::make_tuple(c.open, c.text, c.close));
  }
}

TEST_F(LobbyTest, PlaceStyledRunesClipsToTheGrid) {
  Grid grid = makeGrid(5, 2);
  placeStyledRunes(grid, 0, 3, "ab▸d", 5, 2);  // plain: placed as it is, cut at the edge
  placeStyledRunes(grid, 1, -1, ui::Style().Bold().Render("xyz"), 5, 2);
  placeStyledRunes(grid, 2, 0, "never", 5, 2);  // row outside the grid
  EXPECT_EQ(grid[0], (std::vector<std::string>{" ", " ", " ", "a", "b"}));
  EXPECT_EQ(grid[1],
            (std::vector<std::string>{"\x1b[1my\x1b[0m", "\x1b[1mz\x1b[0m", " ", " ", " "}));
}

TEST_F(LobbyTest, ArcsStayLeftOfTheMenuAndOffDrawnCells) {
  const ui::Style style = ui::Style().Bold();
  const std::string arc = style.Render(")");
  Grid grid = makeGrid(40, 12);
  grid[5][20] = "X";  // something already drawn at the top of the arc
  drawArcClipped(grid, 20, 10, 40, 12, 25, 5.0, style);
  int drawn = 0;
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 40; ++x) {
      if (grid[y][x] != arc) continue;
      ++drawn;
      EXPECT_LE(x, 25) << "past maxX";
      EXPECT_LE(y, 10) << "below the centre";
    }
  }
  EXPECT_GT(drawn, 0);
  EXPECT_EQ(grid[5][20], "X");
  EXPECT_EQ(grid[10][10], arc) << "the left end point";
  EXPECT_EQ(grid[10][30], " ") << "the right end point is past maxX";
}

TEST_F(LobbyTest, WavesNeverCoverTowerTitleOrMenu) {
  // In the menu phase nothing styled as a wave may sit right of the menu edge minus two,
  // and the menu text must be intact, whatever the wave frame.
  for (int frame = 65; frame < 65 + 45; ++frame) {
    LobbyState st{80, 30, frame, 2, 25, 1};
    const std::string page = viewLobby(st, {"Start Streaming", "Quit"}, {"Launch", ""});
    const std::string plain = ui::StripAnsi(page);
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t nl; (nl = plain.find('\n', start)) != std::string::npos; start = nl + 1) {
      rows.push_back(plain.substr(start, nl - start));
    }
    ASSERT_EQ(rows.size(), 29u);
    const int menuEdge = std::max(80 / 2 - 2, 80 / 10 + 13 + 8);
    for (const auto& row : rows) {
      const size_t paren = row.rfind(')');
      if (paren != std::string::npos) {
        EXPECT_LE(ui::DisplayWidth(row.substr(0, paren)), menuEdge - 2) << "frame " << frame;
      }
    }
    EXPECT_NE(rows[6].find("  Start Streaming"), std::string::npos);
    EXPECT_NE(rows[9].find("▸ Quit"), std::string::npos);
    EXPECT_NE(rows[16].find("─┴─"), std::string::npos);  // tower top at row 6
    EXPECT_NE(rows[1].find("ORVANTA BROADCAST SYSTEM"), std::string::npos);
  }
}

TEST_F(LobbyTest, LogoLinesAreEquallyWide) {
  const auto& logo = splashLogo();
  ASSERT_EQ(logo.size(), 13u);
  EXPECT_TRUE(logo[6].empty());
  for (const auto& line : logo) {
    if (line.empty()) continue;
    EXPECT_EQ(ui::DisplayWidth(line), ui::DisplayWidth(logo[0])) << line;
  }
  for (const auto& line : towerArt()) EXPECT_EQ(ui::DisplayWidth(line), 13) << line;
}

TEST(BigPinTest, GlyphsFallbackAndWidth) {
  const auto rows = renderBigPIN("12a");
  EXPECT_EQ(rows[0], "  █     █████   █████ ");
  EXPECT_EQ(rows[2], "  █     █████   █████ ");
  EXPECT_EQ(rows[4], "  █     █████   █   █ ");
  for (const auto& row : rows) EXPECT_EQ(ui::DisplayWidth(row), 8 * 3 - 2);
  EXPECT_EQ(renderBigPIN("A"), renderBigPIN("a"));
  const auto odd = renderBigPIN("-");
  EXPECT_EQ(odd, (std::array<std::string, 5>{"      ", "      ", "  ?   ", "      ", "      "}));
  EXPECT_EQ(renderBigPIN(""), (std::array<std::string, 5>{}));
}

TEST(QrCodeTest, VersionOneWithQuietZone) {
  ui::SetColorProfile(ui::ColorProfile::kTrueColor);
  const std::string text = "https://x.io/l/ab";  // 17 bytes: the most version 1-L holds
  EXPECT_EQ(qrModuleWidth(text), 29);
  const auto lines = renderQRCode(text);
  ASSERT_EQ(lines.size(), 15u);
  const std::string light = "\x1b[38;2;255;255;255;48;2;255;255;255m▀\x1b[0m";
  const std::string darkOverLight = "\x1b[38;2;0;0;0;48;2;255;255;255m▀\x1b[0m";
  const std::string darkOverDark = "\x1b[38;2;0;0;0;48;2;0;0;0m▀\x1b[0m";
  auto cells = [&](const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
      const size_t end = line.find("\x1b[0m", i) + 4;
      out.push_back(line.substr(i, end - i));
      i = end;
    }
    return out;
  };
  for (const auto& line : lines) EXPECT_EQ(cells(line).size(), 29u);
  // Quiet zone: the first two lines are light; the finder pattern's top row (module row 4)
  // is dark over the light row below its edge.
  EXPECT_EQ(cells(lines[0])[10], light);
  const auto finder = cells(lines[2]);
  EXPECT_EQ(finder[3], light);
  EXPECT_EQ(finder[4], darkOverDark);
  EXPECT_EQ(finder[6], darkOverLight);
  // The last line has no lower module row: nothing in it has a dark background.
  EXPECT_EQ(lines[14].find("48;2;0;0;0"), std::string::npos);

  EXPECT_EQ(qrModuleWidth("https://x.io/l/abc"), 33) << "one byte more needs version 2";
  EXPECT_TRUE(renderQRCode("").empty());
  EXPECT_EQ(qrModuleWidth(""), 0);
  EXPECT_TRUE(renderQRCode(std::string(4000, 'x')).empty()) << "too long for any version";
}

}  // namespace
}  // namespace quorlane::panes
