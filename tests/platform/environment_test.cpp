/*
 * Checks that values set at run time with Setenv reach Getenv, CurrentEnvironment and child
 * processes started by Run, while std::getenv keeps seeing the process environment as it was at
 * start. Setting the process environment with SetProcessEnv drops the run-time value. A second
 * test reads from three threads while 2000 new names are added.
 */
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace quorlane {
namespace {

bool hasEntry(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

TEST(EnvironmentTest, RunTimeValuesReachReadersAndChildrenButNotTheProcessEnvironment) {
  testing::ScopedEnv start("QUORLANE_ENV_TEST", "at-start");
  Setenv("QUORLANE_ENV_TEST", "later");
  Setenv("QUORLANE_ENV_TEST_NEW", "added");

  EXPECT_EQ(Getenv("QUORLANE_ENV_TEST"), "later");
  EXPECT_EQ(Getenv("QUORLANE_ENV_TEST_NEW"), "added");
  // The process environment, which libraries read without our lock, never moves.
  EXPECT_STREQ(std::getenv("QUORLANE_ENV_TEST"), "at-start");
  EXPECT_EQ(std::getenv("QUORLANE_ENV_TEST_NEW"), nullptr);

  const auto env = CurrentEnvironment();
  EXPECT_TRUE(hasEntry(env, "QUORLANE_ENV_TEST=later"));
  // CurrentEnvironment lists the run-time value in place of the start value, not beside it.
  EXPECT_FALSE(hasEntry(env, "QUORLANE_ENV_TEST=at-start"));
  EXPECT_TRUE(hasEntry(env, "QUORLANE_ENV_TEST_NEW=added"));

  RunOptions child;
  // The child shell prints both variables from its own environment.
  child.argv = {"sh", "-c", "printf '%s %s' \"$QUORLANE_ENV_TEST\" \"$QUORLANE_ENV_TEST_NEW\""};
  auto r = quorlane::Run(child);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "later added");

  // Setting the process environment itself (start-up, tests) drops the run-time value.
  SetProcessEnv("QUORLANE_ENV_TEST_NEW", std::nullopt);
  EXPECT_EQ(Getenv("QUORLANE_ENV_TEST_NEW"), "");
}

TEST(EnvironmentTest, ReadersOnOtherThreadsWhileValuesChange) {
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)Getenv("PATH");
        (void)CurrentEnvironment().size();
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 3) std::this_thread::yield();  // every reader is running
  // New names grow the table, as a service reply full of settings would.
  for (int i = 0; i < 2000; ++i) Setenv("QUORLANE_ENV_STRESS_" + std::to_string(i), "v");
  // The flag is set only after every write, so the readers run through all of them before being
  // joined.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(Getenv("QUORLANE_ENV_STRESS_1999"), "v");
  // The new names reach only the run-time table.
  EXPECT_EQ(std::getenv("QUORLANE_ENV_STRESS_1999"), nullptr);
  // Each stress name is removed so that later tests see none of them.
  for (int i = 0; i < 2000; ++i)
    SetProcessEnv("QUORLANE_ENV_STRESS_" + std::to_string(i), std::nullopt);
}

}  // namespace
}  // namespace quorlane
