/*
 * Tests the file helpers: atomic writes that replace content and mode and leave one file behind,
 * and error messages that name the path. Also tests directory creation with parents, and an
 * executable path resolved once by InitExecutablePath and kept after the working directory and
 * file change.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace quorlane {
namespace {

TEST(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.file("auth.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644));
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0600));
  EXPECT_EQ(*ReadFile(path), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  DIR* d = ::opendir(dir.path().c_str());
  while (const dirent* e = ::readdir(d)) entries += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
  ::closedir(d);
  // Only auth.json is left in the directory.
  EXPECT_EQ(entries, 1);
}

TEST(FilesTest, ErrorsNameThePath) {
  auto w = WriteFileAtomic("/nonexistent/dir/file", "x", 0644);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("/nonexistent/dir"), std::string::npos);
  auto r = ReadFile("/nonexistent/file");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/file"), std::string::npos);
}

TEST(FilesTest, MakeDirsCreatesParents) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.file("a/b/c"), 0700));
  // Calling it again on an existing directory still succeeds.
  ASSERT_TRUE(MakeDirs(dir.file("a/b/c"), 0700));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(WriteFileAtomic(dir.file("f"), "", 0644));
  // No directory can be made under a regular file.
  EXPECT_FALSE(MakeDirs(dir.file("f/sub"), 0700));
}

// Restores the working directory and the process's executable path after a test.
struct StartPathGuard {
  std::string cwd = WorkingDir();
  // The chdir result is ignored, and InitExecutablePath("") restores the answer the empty-start
  // case below expects.
  ~StartPathGuard() {
    (void)!::chdir(cwd.c_str());
    InitExecutablePath("");
  }
};

TEST(FilesTest, ExecutablePathIsFixedAtStart) {
  testing::TempDir dir;
  StartPathGuard guard;
  ASSERT_TRUE(MakeDirs(dir.file("bin"), 0755));
  const std::string tool = dir.file("bin/quorlane");
  ASSERT_TRUE(WriteFileAtomic(tool, "#!/bin/sh\n", 0755));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  struct Case {
    const char* start;
    std::string expected;
  };
  // Taken before any case runs, as the answer the unresolvable starts fall back to.
  const std::string self = *ExecutablePath();
  const Case cases[] = {
      {"./bin/quorlane", tool},  // joined to the working directory, "./" dropped
      {"bin/quorlane", tool},
      {tool.c_str(), tool},
      {"./bin/missing", self},  // names no executable: the kernel's name of this program
      {"", self},
  };
  for (const auto& c : cases) {
    InitExecutablePath(c.start);
    EXPECT_EQ(ExecutablePath().value_or("?"), c.expected) << c.start;
  }
  {
    // A bare name is looked up in PATH, set here to the temporary bin directory.
    testing::ScopedEnv path("PATH", dir.file("bin"));
    InitExecutablePath("quorlane");
    EXPECT_EQ(ExecutablePath().value_or("?"), tool);
  }

  // Later moves and an upgrade that replaces the file do not change the answer.
  InitExecutablePath("./bin/quorlane");
  // The path was resolved when InitExecutablePath ran, so the later chdir and the replaced file
  // leave the answer unchanged.
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_EQ(::unlink(tool.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(tool, "#!/bin/sh\n# new version\n", 0755));
  EXPECT_EQ(ExecutablePath().value_or("?"), tool);
}

}  // namespace
}  // namespace quorlane
