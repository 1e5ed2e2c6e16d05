// What the identity provider, the service and the browser hand to the login code: access
// tokens, token replies, auth.json contents and callback query strings. The first byte picks
// the reader; none may crash, and a decoded token must survive a round trip through the file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/callback_server.hpp"
#include "auth/token_endpoint.hpp"
#include "auth/token_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace quorlane;
  switch (data[0] % 4) {
    case 0:
      if (auto user = auth::DecodeJWTUser(input)) {
        auth::AuthData stored;
        stored.User = *user;
        auto back = auth::AuthData::FromJson(Json::parse(DumpJson(stored.ToJson(), 2)));
        if (!back || !(*back == stored)) __builtin_trap();
      }
      break;
    case 1:
      (void)auth::ParseTokenReply(input);
      break;
    case 2:
      if (auto json = ParseJson(input)) (void)auth::AuthData::FromJson(*json);
      break;
    default:
      (void)auth::QueryValue(input, "state");
      (void)auth::QueryValue(input, "code");
      break;
  }
  return 0;
}
