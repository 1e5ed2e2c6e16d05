#pragma once
// Small text helpers shared by every role.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.hpp"

namespace quorlane {

// %q: the text in double quotes, with backslash escapes for quotes, backslashes and
// non-printable characters (\n, \t, \r, \xNN, \uNNNN for non-printable code points).
std::string Quote(std::string_view text);

// Whole-second duration text: "0s", "5s", "1m5s", "1h2m5s", "1h0m0s".
std::string FormatDuration(std::chrono::seconds duration);

// Shell quoting: each "'" becomes "'\"'\"'" and the whole is wrapped in single quotes.
std::string ShellQuote(std::string_view text);

// Quotes only when needed, so plain words and paths come out unchanged.
std::string ShellQuoteIfNeeded(std::string_view text);

std::string Trim(std::string_view text);
std::vector<std::string> Split(std::string_view text, char separator);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

}  // namespace quorlane
