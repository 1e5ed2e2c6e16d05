// TLS connections to a server on 127.0.0.1 whose certificate comes from a CA made by the
// test; the client trusts it through SSL_CERT_FILE, the platform store's override.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>
#include <thread>

#include "loopback.hpp"
#include "platform/files.hpp"
#include "platform/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "websocket/websocket.hpp"

namespace quorlane::websocket {
namespace {

using testing::LoopbackServer;
using testing::ServerFrame;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ca = new testing::TestCA("DNS:relay.test");
    ASSERT_TRUE(s_ca->ok());
  }
  static void TearDownTestSuite() {
    delete s_ca;
    s_ca = nullptr;
  }
  static testing::TestCA* s_ca;
};
testing::TestCA* TlsTest::s_ca = nullptr;

// One TLS server connection: accepts, records the SNI name and the request head, answers
// the upgrade and echoes every client frame back as a binary frame until the client leaves.
struct TlsPeer {
  std::string sni;
  std::string head;
  bool handshake_ok = false;
  int echoed = 0;
};

TlsPeer serveOnce(LoopbackServer& server, const std::string& cert, const std::string& key) {
  TlsPeer out;
  testing::FdStream raw(server.Accept());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, raw.fd());
  if (SSL_accept(ssl) == 1) {
    out.handshake_ok = true;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) out.sni = name;
    // A ByteStream over the server's SSL object, so the test reads frames with our Reader.
    struct SslStream : ByteStream {
      SSL* s;
      explicit SslStream(SSL* x) : s(x) {}
      Result<size_t> Read(char* d, size_t n) override {
        size_t got = 0;
        if (SSL_read_ex(s, d, n, &got) == 1) return got;
        return size_t{0};
      }
      Status Write(std::string_view d) override {
        size_t put = 0;
        if (SSL_write_ex(s, d.data(), d.size(), &put) == 1) return Ok();
        return Fail("write");
      }
      void Close() override {}
    };
    auto stream = std::make_shared<SslStream>(ssl);
    out.head = testing::ReadRequestHead(*stream);
    (void)stream->Write(testing::kUpgradeReply);
    Reader reader(stream);
    while (auto frame = ReadFrame(reader)) {
      if (!stream->Write(ServerFrame(0x82, frame->payload))) break;
      ++out.echoed;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(TlsTest, TrustedCertificateCarriesFramesBothWays) {
  testing::ScopedEnv trust("SSL_CERT_FILE", s_ca->ca());
  LoopbackServer server;
  auto peer = std::async(std::launch::async,
                         [&] { return serveOnce(server, s_ca->cert(), s_ca->key()); });
  ConnectOptions opts;
  opts.dial_address = server.address();
  const std::string host = "relay.test:" + std::to_string(server.port());
  auto dialed = ConnectWithProtocol(host, "/api/lives/broadcast/ws?sessionId=s", "", opts);
  ASSERT_TRUE(dialed) << dialed.error().message;

  // A reader blocked on the TLS stream while this task writes: the two must not trip over
  // each other inside the TLS library.
  constexpr int kFrames = 40;
  auto reading = std::async(std::launch::async, [&] {
    std::string all;
    for (int i = 0; i < kFrames; ++i) {
      auto f = ReadFrame(*dialed->reader);
      if (!f) return "read failed: " + f.error().message;
      all += f->payload;
    }
    return all;
  });
  std::string sent;
  for (int i = 0; i < kFrames; ++i) {
    const std::string payload =
        std::to_string(i) + std::string(static_cast<size_t>(i) * 997, 'x') + ";";
    sent += payload;
    ASSERT_TRUE(SendBinary(*dialed->conn, payload));
  }
  EXPECT_EQ(reading.get(), sent);
  dialed->conn->Close();
  const TlsPeer seen = peer.get();
  EXPECT_EQ(seen.sni, "relay.test");
  EXPECT_NE(seen.head.find("\r\nHost: " + host + "\r\n"), std::string::npos) << seen.head;
  EXPECT_EQ(seen.head.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(seen.echoed, kFrames);
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificateIsRefused) {
  struct Case {
    const char* name;
    std::string trust_file;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"wrong host name", s_ca->ca(), "other.test"},
      {"unknown authority", "/dev/null", "relay.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trust_file);
    testing::ScopedEnv trust_dir("SSL_CERT_DIR", "/nonexistent");
    LoopbackServer server;
    auto peer = std::async(std::launch::async,
                           [&] { return serveOnce(server, s_ca->cert(), s_ca->key()); });
    ConnectOptions opts;
    opts.dial_address = server.address();
    auto dialed = ConnectWithProtocol(c.host, "/ws", "", opts);
    ASSERT_FALSE(dialed);
    EXPECT_NE(dialed.error().message.find("certificate"), std::string::npos)
        << dialed.error().message;
    EXPECT_FALSE(peer.get().handshake_ok && !peer.get().head.empty());
  }
}

}  // namespace
}  // namespace quorlane::websocket
