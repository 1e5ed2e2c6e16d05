#pragma once
// Runs the quorlane-idp stand-in on 127.0.0.1 for one test and stops it (by its pid) when
// the object goes away. Scripts and inspection go through curl, independent of our client.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlane::testing {

class IdpProcess {
 public:
  // binary: path of quorlane-idp; args: its options (--realm, --client-id, ...).
  IdpProcess(const std::string& binary, const std::vector<std::string>& args = {});
  ~IdpProcess();
  IdpProcess(const IdpProcess&) = delete;
  IdpProcess& operator=(const IdpProcess&) = delete;

  bool ok() const { return m_pid > 0 && !m_host.empty(); }
  const std::string& host() const { return m_host; }      // "127.0.0.1:PORT"
  std::string url() const { return "http://" + m_host; }  // the provider's base URL

  nlohmann::json Get(const std::string& path) const;  // null on failure
  bool Post(const std::string& path, const nlohmann::json& body) const;

 private:
  int m_pid = -1;
  std::string m_host;
};

}  // namespace quorlane::testing
