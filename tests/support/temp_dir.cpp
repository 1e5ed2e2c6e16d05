#include "temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/environment.hpp"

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
  // Through the environment's own setter, so a value an earlier test set at run time
  // (Setenv) cannot shadow this one.
  SetProcessEnv(m_name, value.empty() ? std::nullopt : std::optional<std::string>(value));
}

ScopedEnv::~ScopedEnv() {
  SetProcessEnv(m_name, m_had ? std::optional<std::string>(m_old) : std::nullopt);
}

}  // namespace quorlane::testing
