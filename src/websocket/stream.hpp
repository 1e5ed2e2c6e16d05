#pragma once
// Byte streams under a WebSocket connection: plain TCP, or TLS over TCP with the platform's
// certificate verification. A stream may be read by one task while others write to it, and
// Close from any task wakes a blocked reader.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quorlane::websocket {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at most size bytes; 0 means the peer ended the stream.
  virtual Result<size_t> Read(char* data, size_t size) = 0;
  // Writes every byte or fails; callers serialise writes themselves.
  virtual Status Write(std::string_view data) = 0;
  // Ends the stream in both directions; safe to call from any task, more than once.
  virtual void Close() = 0;
};

// Opens TCP to host:port (IPv4 or IPv6, the first address that answers), with Nagle off
// so that small frames leave at once. Errors read "dial tcp host:port: connection refused".
Result<std::unique_ptr<ByteStream>> DialTCP(const std::string& address);

// Opens TLS over TCP to address, checking the certificate chain against the platform's
// trusted roots (SSL_CERT_FILE / SSL_CERT_DIR override them) and the certificate against
// server_name, which is also sent as SNI unless it is an IP address.
Result<std::unique_ptr<ByteStream>> DialTLS(const std::string& address,
                                            const std::string& server_name);

// Wraps a connected TCP socket (for example one a server accepted); the stream owns it.
std::unique_ptr<ByteStream> AdoptTCP(int fd);

// Splits "host:port", "[v6]:port", "host" (port empty).
void SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace quorlane::websocket
