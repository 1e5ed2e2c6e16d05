/*
 * Builds a throwaway certificate authority and a server certificate in the object's TempDir by
 * running three openssl commands in order. The first makes a self-signed P-256 CA, the second a
 * server key with a signing request, and the third signs that request with the CA, adding the
 * subjectAltName from ext.cnf. Any failure is recorded with ADD_FAILURE, and the constructor
 * returns with m_ok still false.
 */
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/files.hpp"
#include "platform/subprocess.hpp"

namespace quorlane::testing {

TestCA::TestCA(const std::string& alt_name) {
  const std::string d = m_dir.path();
  // ext.cnf must exist before the third step, which reads it through -extfile.
  if (!WriteFileAtomic(d + "/ext.cnf", "subjectAltName=" + alt_name + "\n", 0644)) {
    ADD_FAILURE() << "cannot write ext.cnf";
    return;
  }
  // Order matters: the third command reads ca.pem, ca.key and srv.csr written by the first two.
  // -nodes leaves the keys unencrypted, so no passphrase is asked for.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
       "/CN=quorlane test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=quorlane test server"},
      {"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile",
       d + "/ext.cnf"},
  };
  for (const auto& argv : steps) {
    RunOptions opts;
    opts.argv = argv;
    opts.combine_output = true;
    opts.timeout = std::chrono::seconds(30);
    // The first failing step stops the rest, and its error message becomes the test failure.
    if (auto r = RunChecked(opts); !r) {
      ADD_FAILURE() << r.error().message;
      return;
    }
  }
  m_ok = true;
}

}  // namespace quorlane::testing
