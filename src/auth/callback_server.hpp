#pragma once
// The short-lived loopback HTTP server that receives the authorization code: it listens on
// 127.0.0.1 on a port the system picks and answers "/callback" only. The first code or
// error it gets is handed to the waiting login; later ones are answered but dropped.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace quorlane::auth {

class CallbackServer {
 public:
  // Binds 127.0.0.1:0. The error reads like "listen tcp 127.0.0.1:0: <reason>".
  static Result<std::unique_ptr<CallbackServer>> Listen();
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const;

  // Starts serving in a background thread; callbacks must carry this state.
  void Serve(std::string expected_state);

  // The first result: the code, or the handler's error ("state mismatch",
  // "login failed: <reason>"). Empty when nothing came within the wait.
  std::optional<Result<std::string>> Wait(std::chrono::milliseconds wait);

  // Stops serving and closes every connection; safe to call more than once.
  void Stop();

  struct Impl;

 private:
  CallbackServer();
  std::unique_ptr<Impl> m_impl;
};

// The first value of a query parameter, percent-decoded ("+" is a blank); empty when absent.
std::string QueryValue(std::string_view query, std::string_view key);

}  // namespace quorlane::auth
