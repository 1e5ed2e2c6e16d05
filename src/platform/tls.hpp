#pragma once
// Client TLS settings shared by every outgoing connection, so that the WebSocket relay and
// the HTTP client check peers the same way: TLS 1.2 or later, the chain checked against the
// platform's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR override them), the certificate
// checked against the name we dialled.

#include <string>

#include <openssl/ssl.h>

#include "platform/error.hpp"

namespace quorlane::tls {

// Sets up a client context. Fails as "tls: loading trusted certificates: ...".
Status ConfigureClient(SSL_CTX* ctx);

// Sends the name as SNI (unless it is an IP address) and makes the handshake fail unless
// the certificate names it.
void ExpectPeer(SSL* ssl, const std::string& server_name);

// Why a handshake failed: "tls: failed to verify certificate: <reason>" when the peer's
// certificate was refused, otherwise "tls handshake: " + detail (OpenSSL's queued error
// when there is one).
std::string HandshakeFailure(SSL* ssl, const std::string& detail = {});

// OpenSSL's oldest queued error as text; the queue is emptied.
std::string ErrorText();

bool IsIPAddress(const std::string& name);

}  // namespace quorlane::tls
