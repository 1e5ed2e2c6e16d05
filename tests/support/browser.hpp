#pragma once
// Headless Chromium for tests, driven by playwright-core from the npm packages through a small
// node program (browser/driver.mjs) that listens on 127.0.0.1. Pages are named by the ids
// Open returns; expressions are JavaScript evaluated in the page.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::testing {

// What is missing for browser tests (node, playwright-core and xterm.js in the source tree's
// node_modules, /usr/bin/chromium), as a message to skip with; empty when nothing is.
std::string BrowserMissing();

// $QUORLANE_SOURCE_DIR/node_modules, where scripts/setup installs the npm packages.
std::string NodeModulesDir();

// A directory under the build directory for files tests leave behind (screenshots).
std::string ArtifactDir();

class Browser {
 public:
  Browser();  // starts the driver and Chromium; throws std::runtime_error
  ~Browser();

  // A new page (in a context of its own) of the given window size, loaded from url.
  std::string Open(const std::string& url, int width = 1280, int height = 800);
  // The value of the expression; a failure is added to the test and gives null.
  Json Eval(const std::string& page, const std::string& expr);
  // Waits until the expression is truthy in the page.
  ::testing::AssertionResult WaitFor(const std::string& page, const std::string& expr,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ::testing::AssertionResult Click(const std::string& page, const std::string& selector);
  ::testing::AssertionResult Fill(const std::string& page, const std::string& selector,
                                  const std::string& value);
  ::testing::AssertionResult Type(const std::string& page, const std::string& text);
  ::testing::AssertionResult Press(const std::string& page, const std::string& key);
  ::testing::AssertionResult Screenshot(const std::string& page, const std::string& path);
  void Close(const std::string& page);

  // What the driver and the pages' consoles wrote, for failure messages.
  std::string Log() const;

 private:
  // One command; the reply, or the driver's error.
  Result<Json> call(const Json& command, std::chrono::milliseconds timeout);
  ::testing::AssertionResult act(const Json& command);

  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_child;
  int m_port = 0;
};

}  // namespace quorlane::testing
