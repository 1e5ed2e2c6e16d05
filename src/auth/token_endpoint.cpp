#include "auth/token_endpoint.hpp"

#include <climits>

#include <fmt/format.h>

namespace quorlane::auth {
namespace {

const char* typeName(const Json& value) {
  return value.type_name();
}

}  // namespace

Status RequireObject(const Json& value, std::string_view what) {
  if (value.is_object() || value.is_null()) return Ok();
  return Fail(fmt::format("cannot read {} from a JSON {}", what, typeName(value)));
}

Status ReadStringMember(const Json& object, std::string_view key, std::string& out) {
  if (!object.is_object()) return Ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string())
    return Fail(fmt::format("\"{}\" is a {}, not a string", key, typeName(*it)));
  out = it->get<std::string>();
  return Ok();
}

Status ReadIntMember(const Json& object, std::string_view key, int64_t& out) {
  if (!object.is_object()) return Ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) {
    return Fail(fmt::format("\"{}\" is a {}, not an integer", key, typeName(*it)));
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(fmt::format("\"{}\" is out of range", key));
  }
  out = it->get<int64_t>();
  return Ok();
}

Status ReadBoolMember(const Json& object, std::string_view key, bool& out) {
  if (!object.is_object()) return Ok();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_boolean())
    return Fail(fmt::format("\"{}\" is a {}, not a boolean", key, typeName(*it)));
  out = it->get<bool>();
  return Ok();
}

int64_t AddSeconds(int64_t time, int64_t seconds) {
  int64_t out = 0;
  if (__builtin_add_overflow(time, seconds, &out)) return seconds > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

Result<TokenReply> ParseTokenReply(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& json = *parsed;
  if (auto st = RequireObject(json, "token reply"); !st) return tl::unexpected(st.error());
  TokenReply reply;
  for (auto st : {ReadStringMember(json, "access_token", reply.AccessToken),
                  ReadStringMember(json, "refresh_token", reply.RefreshToken),
                  ReadIntMember(json, "expires_in", reply.ExpiresIn)}) {
    if (!st) return tl::unexpected(st.error());
  }
  if (reply.AccessToken.empty()) return Fail("reply has no access_token");
  return reply;
}

std::string RealmEndpointURL(std::string_view keycloak_url, std::string_view realm,
                             std::string_view endpoint) {
  return fmt::format("{}/realms/{}/protocol/openid-connect/{}", keycloak_url, UrlEncode(realm),
                     endpoint);
}

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += key;
    body += '=';
    body += UrlEncode(value);
  }
  return body;
}

Result<HttpResponse> PostForm(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = body;
  request.timeout = kTokenRequestTimeout;
  return HttpDo(request);
}

}  // namespace quorlane::auth
