#pragma once
// A private state directory and a running identity-provider stand-in for auth tests.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token_store.hpp"
#include "platform/files.hpp"
#include "support/idp/idp_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::auth {

// One scripted reply of a stand-in and the error text it must lead to (a prefix).
struct ScriptedReply {
  std::string name;
  int status;
  std::string body;
  std::string error;
};

class AuthTest : public ::testing::Test {
 protected:
  explicit AuthTest(std::vector<std::string> idp_args = {}) : m_idp(QUORLANE_IDP_BIN, idp_args) {}

  void SetUp() override { ASSERT_TRUE(m_idp.ok()) << "identity-provider stand-in did not start"; }

  std::string stateDir() const { return m_home.path() + "/.quorlane"; }
  std::string authFile() const { return stateDir() + "/auth.json"; }

  // A stored login at the stand-in that expires at the given Unix time.
  AuthData storedLogin(int64_t expires_at) const {
    AuthData data;
    data.AccessToken = "stored-access-token";
    data.RefreshToken = "stored-refresh-token";
    data.ExpiresAt = expires_at;
    data.KeycloakURL = m_idp.url();
    data.Realm = "quorlane";
    data.User.Sub = "old-sub";
    data.User.PreferredUsername = "old-name";
    return data;
  }

  std::string readAuthFile() const {
    auto text = ReadFile(authFile());
    return text ? *text : std::string("<missing>");
  }

  nlohmann::json tokenRequests() const { return m_idp.Get("/_inspect/token-requests"); }

  static int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  testing::TempDir m_home;
  testing::ScopedEnv m_home_env{"HOME", m_home.path()};
  testing::ScopedEnv m_quorlane_home{"QUORLANE_HOME", m_home.path()};
  testing::IdpProcess m_idp;
};

}  // namespace quorlane::auth
