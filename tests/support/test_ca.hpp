#pragma once
// A certificate authority made for one test suite with the openssl command, and a server
// certificate it signed for one name. Clients trust it through SSL_CERT_FILE.

#include <string>

#include "support/temp_dir.hpp"

namespace quorlane::testing {

class TestCA {
 public:
  // Makes the files; a failure is reported as a test failure and leaves ok() false.
  // alt_name is the certificate's subjectAltName, as "DNS:relay.test" or "IP:127.0.0.1".
  explicit TestCA(const std::string& alt_name);
  bool ok() const { return m_ok; }
  std::string ca() const { return m_dir.file("ca.pem"); }
  std::string cert() const { return m_dir.file("srv.pem"); }
  std::string key() const { return m_dir.file("srv.key"); }

 private:
  TempDir m_dir;
  bool m_ok = false;
};

}  // namespace quorlane::testing
