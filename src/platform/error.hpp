#pragma once
// Failures inside components are values: Result<T> carries a value or an Error whose text
// reads like the system's own messages ("control server unavailable: connection refused").

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace quorlane {

struct Error {
  std::string message;
  const std::string& what() const { return message; }
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

// Wraps an error with context, as "context: inner".
inline Error Wrap(std::string_view context, const Error& inner) {
  std::string text(context);
  text += ": ";
  text += inner.message;
  return Error{std::move(text)};
}

inline tl::unexpected<Error> FailWrap(std::string_view context, const Error& inner) {
  return tl::unexpected<Error>(Wrap(context, inner));
}

inline Status Ok() { return {}; }

}  // namespace quorlane
