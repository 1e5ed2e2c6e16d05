#pragma once
// Small HTTP pieces of the control API: query strings and the replies it writes.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace quorlane::control {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A query string's values by name, percent-decoded with "+" as a blank; the first value of
// a name wins. Pairs with a malformed escape are skipped.
std::map<std::string, std::string> parseQuery(std::string_view query);

// Splits a request target into path and query.
std::pair<std::string, std::string> splitTarget(std::string_view target);

// A reply with the body as given; no Content-Type header when contentType is empty.
Response makeReply(const Request& req, http::status status, std::string body,
                   std::string_view contentType = {});

// A plain-text error reply: the text and a line feed, with "X-Content-Type-Options: nosniff".
Response errorReply(const Request& req, http::status status, std::string_view text);

}  // namespace quorlane::control
