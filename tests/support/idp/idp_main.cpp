// quorlane-idp: a small identity-provider stand-in for tests, on 127.0.0.1 only.
//
// It plays the provider's authorization page (auto-approving: it redirects straight back to
// the redirect URI with a code, or with a scripted error) and its token endpoint (checks the
// PKCE verifier against the challenge, issues unsigned JWTs, honours refresh tokens), and
// serves the web service's /api/lives/auth-config pointing at itself, so one process covers
// a whole login. Tests script replies and read what arrived:
//   POST /_script/token      {"status":N,"body":"..."}   queue one reply of the token endpoint
//   POST /_script/authorize  {"error":"...","error_description":"..."}   next authorization fails
//   POST /_script/claims     {...}                        claims of the next tokens
//   POST /_script/auth-config {"status":N,"body":"..."}   replace the auth-config reply
//   GET  /_inspect/token-requests      [{"content_type","body","form":{...}}...]
//   GET  /_inspect/authorize-requests  [{query parameters}...]
// Usage: quorlane-idp [--realm R] [--client-id C] [--auth-required true|false] [--expires-in S]
// Prints "127.0.0.1:PORT" on standard output once it listens; stops on SIGTERM.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// A canned HTTP reply, sent by route as a JSON response.
struct Reply {
  int status = 200;
  std::string body;
};

// Records what an authorization code was issued for. The exchange must present the same client_id
// and redirect_uri, and a verifier whose S256 hash equals challenge.
struct Grant {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
};

// Holds all mutable server state, shared by every connection thread and guarded by mu. The first
// four fields are set from the command line before any thread starts.
struct State {
  std::mutex mu;
  std::string realm = "quorlane";
  std::string client_id = "quorlane-web";
  bool auth_required = true;
  long long expires_in = 300;
  // Set in main from the bound port and reported by auth-config as the provider URL.
  std::string base_url;
  Json claims = {
      {"sub", "user-1"}, {"preferred_username", "alice"}, {"email", "alice@example.test"}};
  // Scripted token replies are used first in, first out, one per token request.
  std::deque<Reply> token_replies;
  // This is one-shot: the next authorization request fails with it and clears it.
  std::optional<Json> authorize_error;
  std::optional<Reply> auth_config_reply;
  // Holds unused codes; an entry is removed when exchanged, whether or not the exchange succeeds.
  std::map<std::string, Grant> codes;
  Json token_requests = Json::array();
  Json authorize_requests = Json::array();
  // One counter numbers both codes and tokens, so the values interleave. The first authorization
  // gives code-1, and its exchange yields tokens numbered 2.
  int counter = 0;
};

State g_state;

std::string base64url(const std::string& bytes) {
  // The buffer holds 4 bytes per started 3-byte group plus the NUL that EVP_EncodeBlock writes. It
  // is cut to the returned length, padding is stripped and the result is made URL-safe. For
  // example, "ab" encodes to "YWI=", which becomes "YWI".
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The digest is returned as 32 raw bytes, not hex; the PKCE check compares the base64url of
  // these bytes.
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string decodeComponent(const std::string& in) {
  std::string out;
  // '+' becomes a space and a valid %XX becomes one byte. A '%' not followed by two hex digits is
  // kept as is, so "%zz" stays "%zz".
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() &&
               std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Form or query text as an object; the first value of a name wins.
Json decodeForm(const std::string& text) {
  Json out = Json::object();
  size_t start = 0;
  // Empty pairs from "&&" or a trailing "&" are skipped, and a name without "=" maps to "". For
  // example, "a&b=2" gives {"a":"","b":"2"}.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      const std::string name = decodeComponent(pair.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : decodeComponent(pair.substr(eq + 1));
      // "a=1&a=2" gives {"a":"1"}.
      if (!out.contains(name)) out[name] = value;
    }
    start = end + 1;
  }
  return out;
}

std::string encodeComponent(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    // Unreserved characters pass through and every other byte becomes upper-case %XX, so a space
    // becomes "%20" and "/" becomes "%2F".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string str(const Json& object, const char* key) {
  auto it = object.find(key);
  // Missing keys and non-string values both give "", so an absent field and an empty one look the
  // same.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Called with the lock held.
Reply issueTokens() {
  // Adding "n" makes each token differ. The third part is "sig" plus n, not a real signature: n=3
  // gives ".sig3" and refresh token "refresh-3".
  const int n = ++g_state.counter;
  Json claims = g_state.claims;
  claims["n"] = n;
  const std::string access = base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                             base64url(claims.dump()) + ".sig" + std::to_string(n);
  Json reply = {{"access_token", access},
                {"refresh_token", "refresh-" + std::to_string(n)},
                {"expires_in", g_state.expires_in},
                {"token_type", "Bearer"}};
  return {200, reply.dump()};
}

Reply grantError(const std::string& description) {
  return {400, Json{{"error", "invalid_grant"}, {"error_description", description}}.dump()};
}

Reply tokenEndpoint(const std::string& content_type, const std::string& body) {
  std::lock_guard lock(g_state.mu);
  const Json form = decodeForm(body);
  // Every request is recorded, parsed form included, before scripted or real handling, so
  // inspection also sees failed requests.
  g_state.token_requests.push_back(
      {{"content_type", content_type}, {"body", body}, {"form", form}});
  // A queued scripted reply skips every grant check for this request.
  if (!g_state.token_replies.empty()) {
    Reply scripted = g_state.token_replies.front();
    g_state.token_replies.pop_front();
    return scripted;
  }
  const std::string grant_type = str(form, "grant_type");
  if (grant_type == "authorization_code") {
    auto it = g_state.codes.find(str(form, "code"));
    if (it == g_state.codes.end()) return grantError("unknown or used code");
    const Grant grant = it->second;
    // The code is erased before the checks below, so a mismatched exchange also uses it up and a
    // retry gets "unknown or used code".
    g_state.codes.erase(it);
    if (str(form, "client_id") != grant.client_id) return grantError("client mismatch");
    if (str(form, "redirect_uri") != grant.redirect_uri) return grantError("redirect_uri mismatch");
    if (base64url(sha256(str(form, "code_verifier"))) != grant.challenge)
      return grantError("PKCE verification failed");
    return issueTokens();
  }
  if (grant_type == "refresh_token") {
    // Any non-empty refresh token is accepted; it is not matched against issued ones.
    if (str(form, "refresh_token").empty()) return grantError("missing refresh_token");
    return issueTokens();
  }
  return {400, R"({"error":"unsupported_grant_type"})"};
}

// The authorization page: approves at once by redirecting back to the client.
http::response<http::string_body> authorizeEndpoint(const std::string& query, unsigned version) {
  // The response starts as a 302; only the bad-request path below changes the status.
  http::response<http::string_body> res{http::status::found, version};
  // The lock is taken here because route calls this before it locks g_state.mu itself.
  std::lock_guard lock(g_state.mu);
  const Json params = decodeForm(query);
  g_state.authorize_requests.push_back(params);
  const std::string redirect = str(params, "redirect_uri");
  // Anything other than this client id, response_type code, S256 and a non-empty redirect gets a
  // 400 with no redirect.
  if (str(params, "client_id") != g_state.client_id || str(params, "response_type") != "code" ||
      str(params, "code_challenge_method") != "S256" || redirect.empty()) {
    res.result(http::status::bad_request);
    res.body() = "invalid authorization request\n";
    return res;
  }
  std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
  if (g_state.authorize_error) {
    location += "error=" + encodeComponent(str(*g_state.authorize_error, "error"));
    const std::string description = str(*g_state.authorize_error, "error_description");
    if (!description.empty()) location += "&error_description=" + encodeComponent(description);
    g_state.authorize_error.reset();
  } else {
    const std::string code = "code-" + std::to_string(++g_state.counter);
    g_state.codes[code] = {str(params, "client_id"), redirect, str(params, "code_challenge")};
    location += "code=" + encodeComponent(code);
  }
  // state is echoed on success and on error alike, and is empty when the request had none.
  location += "&state=" + encodeComponent(str(params, "state"));
  res.set(http::field::location, location);
  return res;
}

Reply scriptedReply(const std::string& body) {
  const Json script = Json::parse(body, nullptr, false);
  Reply reply;
  if (script.is_object()) {
    // A non-object or unparsable body gives status 200 with an empty body, and missing fields fall
    // back to the same defaults.
    reply.status = script.value("status", 200);
    reply.body = script.value("body", std::string());
  }
  return reply;
}

http::response<http::string_body> route(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  const size_t q = target.find('?');
  std::string path;
  // For example, "/a+b%20c" becomes "/a%2Bb%20c" and then "/a+b c".
  for (char c : target.substr(0, q)) path += c == '+' ? std::string("%2B") : std::string(1, c);
  path = decodeComponent(path);  // "+" stays a plus in a path
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const std::string prefix = "/realms/" + g_state.realm + "/protocol/openid-connect/";
  auto json = [&](int status, std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
  };

  if (path == prefix + "auth" && req.method() == http::verb::get)
    return authorizeEndpoint(query, req.version());
  if (path == prefix + "token" && req.method() == http::verb::post) {
    const Reply reply = tokenEndpoint(std::string(req[http::field::content_type]), req.body());
    return json(reply.status, reply.body);
  }
  // The lock is taken only after the two endpoint branches, which lock g_state.mu themselves.
  // std::mutex is not recursive, so locking earlier would deadlock them.
  std::lock_guard lock(g_state.mu);
  if (path == "/api/lives/auth-config") {
    if (g_state.auth_config_reply)
      return json(g_state.auth_config_reply->status, g_state.auth_config_reply->body);
    // The default auth-config points clients back at this server as the provider.
    return json(200, Json{{"keycloakUrl", g_state.base_url},
                          {"realm", g_state.realm},
                          {"clientId", g_state.client_id},
                          {"authRequired", g_state.auth_required}}
                         .dump());
  }
  if (path == "/_script/token") {
    g_state.token_replies.push_back(scriptedReply(req.body()));
    return json(200, "{}");
  }
  if (path == "/_script/auth-config") {
    g_state.auth_config_reply = scriptedReply(req.body());
    return json(200, "{}");
  }
  if (path == "/_script/authorize") {
    // Unparsable bodies are not rejected; whatever the non-throwing parse returns is stored.
    g_state.authorize_error = Json::parse(req.body(), nullptr, false);
    return json(200, "{}");
  }
  if (path == "/_script/claims") {
    // This replaces the whole claims object, defaults included.
    g_state.claims = Json::parse(req.body(), nullptr, false);
    return json(200, "{}");
  }
  // These paths match whatever the request method is.
  if (path == "/_inspect/token-requests") return json(200, g_state.token_requests.dump());
  if (path == "/_inspect/authorize-requests") return json(200, g_state.authorize_requests.dump());
  return json(404, R"({"error":"not found"})");
}

// Each connection has its own thread reading requests in a loop. The buffer persists across reads,
// so bytes already read for the next request are kept.
void serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    auto res = route(req);
    // The response mirrors the client's keep-alive, and prepare_payload sets the body length
    // before writing.
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  // Flags come as name/value pairs, and a trailing name without a value is ignored. Any other name
  // exits with 2. --auth-required is true only for exactly "true".
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--realm")
      g_state.realm = value;
    else if (flag == "--client-id")
      g_state.client_id = value;
    else if (flag == "--auth-required")
      g_state.auth_required = value == "true";
    else if (flag == "--expires-in")
      g_state.expires_in = std::stoll(value);
    else {
      std::cerr << "quorlane-idp: unknown option " << flag << "\n";
      return 2;
    }
  }
  asio::io_context ioc;
  // Binding port 0 on loopback lets the OS pick a free port.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  g_state.base_url = "http://127.0.0.1:" + std::to_string(port);
  // The flush makes the line reach a pipe or file at once, since stdout is buffered when it is not
  // a terminal.
  std::printf("127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    // Failed accepts are retried and the loop never returns, so the process ends only by a signal.
    if (ec) continue;
    // Detached threads share g_state, serialized by its mutex.
    std::thread(serve, std::move(socket)).detach();
  }
}
