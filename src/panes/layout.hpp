#pragma once
// Line layout helpers of the side panes; widths are display columns, escapes count 0.

#include <string>
#include <string_view>
#include <vector>

namespace quorlane::panes {

// " " + the entries spread over width: the free space (width - their widths - 2) is shared
// out between the gaps, the first gaps taking one more. When there are fewer than two
// entries, no width, or no more free space than gaps, the entries are joined with single
// spaces instead.
std::string justifyAcrossWidth(const std::vector<std::string>& entries, int width);

// " " + left + padding + right + " ", the padding filling width (at least one space).
std::string joinLeftRight(const std::string& left, const std::string& right, int width);

// s followed by spaces up to width columns; a longer s is returned unchanged.
std::string padToWidth(const std::string& s, int width);

// At most the first n bytes of s, never ending inside a UTF-8 character.
std::string firstBytes(const std::string& s, size_t n);

// spaces blanks followed by text. (Written by appending: GCC 12 reports a false -Wrestrict
// for a literal + a temporary string.)
std::string Indented(std::string_view text, int spaces = 1);

// Newlines that push row to the bottom of a height-row screen below content.
std::string placeAtBottom(const std::string& content, const std::string& row, int height);

}  // namespace quorlane::panes
