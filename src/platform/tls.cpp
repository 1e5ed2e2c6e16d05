/*
 * Wraps OpenSSL for outgoing connections: ConfigureClient sets up the context, ExpectPeer pins the
 * expected name or IP on each SSL before its handshake, and HandshakeFailure and ErrorText turn
 * the verify result and the error queue into messages.
 */
#include "platform/tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace quorlane::tls {

std::string ErrorText() {
  const unsigned long code = ERR_get_error();
  // The rest of the queue is cleared so stale errors do not surface in a later message.
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool IsIPAddress(const std::string& name) {
  // A buffer the size of an IPv6 address also holds an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Status ConfigureClient(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail("tls: loading trusted certificates: " + ErrorText());
  }
  return Ok();
}

void ExpectPeer(SSL* ssl, const std::string& server_name) {
  // An IP address is not sent as SNI; it is matched against the certificate's IP entries instead
  // of its host names.
  if (IsIPAddress(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    SSL_set1_host(ssl, server_name.c_str());
  }
}

std::string HandshakeFailure(SSL* ssl, const std::string& detail) {
  // The verify result is checked first, and the errors it queued are cleared, so a refused
  // certificate is reported by its reason.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("tls: failed to verify certificate: ") +
           X509_verify_cert_error_string(verify);
  }
  if (ERR_peek_error() != 0 || detail.empty()) return "tls handshake: " + ErrorText();
  return "tls handshake: " + detail;
}

}  // namespace quorlane::tls
