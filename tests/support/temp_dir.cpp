#include "temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorlane::testing {

TempDir::TempDir() {
  char pattern[] = "/tmp/quorlane-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name)) {
  if (const char* old = std::getenv(m_name.c_str())) {
    m_had = true;
    m_old = old;
  }
  if (value.empty()) {
    ::unsetenv(m_name.c_str());
  } else {
    ::setenv(m_name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (m_had) {
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

}  // namespace quorlane::testing
