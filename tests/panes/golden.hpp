#pragma once
// Golden texts under tests/panes/testdata. With QUORLANE_UPDATE_GOLDEN=1 the files are
// rewritten from the actual output instead (review the diff before committing).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quorlane::panes::testing {

inline void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(QUORLANE_PANES_TESTDATA) + "/" + name + ".txt";
  if (const char* update = std::getenv("QUORLANE_UPDATE_GOLDEN"); update && *update) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(actual, want.str()) << "golden " << name;
}

}  // namespace quorlane::panes::testing
