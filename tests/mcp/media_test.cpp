// Media sharing and the workspace archive against the service stand-in and a real control
// server, with the session registry in a temp state directory.

#include "mcp/media.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <openssl/evp.h>
#include <zip.h>

#include "control/control_test_fixture.hpp"
#include "core/session_registry.hpp"
#include "platform/files.hpp"
#include "platform/format.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorlane::mcp {
namespace {

using testing::ScopedEnv;

// The member names of a zip, in archive order.
std::vector<std::string> zipNames(const std::string& bytes) {
  std::vector<std::string> names;
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 means libzip does not free the buffer, so bytes must outlive the archive; it is closed
  // before returning.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    // After a failed open the source is still ours to free; after a successful open, zip_close
    // frees it.
    if (source) zip_source_free(source);
    return {"<not a zip>"};
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  }
  zip_close(archive);
  return names;
}

std::string decodeBase64(const std::string& text) {
  // Decoded data is never longer than the input, so this buffer is large enough.
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for "=" fill.
  const size_t fill = text.size() - text.find_last_not_of('=') - 1;
  out.resize(out.size() - fill);
  return out;
}

// Only the last extension counts, matched without regard to case. So ".png.gz" is other, a dot in
// a directory name is ignored, and ".mov" is not recognized.
TEST(KindForPathTest, ByLastExtensionInLowerCase) {
  struct Case {
    std::string path, mime, media;
  };
  const std::vector<Case> cases = {
      {"/x/shot.PNG", "image/png", "image"},
      {"a.jpeg", "image/jpeg", "image"},
      {"a.JPG", "image/jpeg", "image"},
      {"d.svg", "image/svg+xml", "image"},
      {"v.webm", "video/webm", "video"},
      {"r.Html", "text/html", "document"},
      {"r.pdf", "application/pdf", "document"},
      {"clip.mov", "application/octet-stream", "other"},
      {"/tmp/a.dir/file", "application/octet-stream", "other"},
      {"archive.png.gz", "application/octet-stream", "other"},
      {"noext", "application/octet-stream", "other"},
  };
  for (const auto& c : cases) {
    auto kind = KindForPath(c.path);
    EXPECT_EQ(kind.mimeType, c.mime) << c.path;
    EXPECT_EQ(kind.mediaType, c.media) << c.path;
  }
}

class MediaTest : public control::ControlServerTest {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    context.socketPath = m_socket;
    // A single registered session gives ShareMedia one target without any selection.
    writeSession("live0001", service.host());
  }
  void writeSession(const std::string& id, const std::string& host,
                    const std::string& workspace = {}) {
    core::SessionFile file;
    file.SessionID = id;
    file.ServerHost = host;
    file.Workspace = workspace;
    // Records this test process as the session's owner.
    file.PID = ::getpid();
    file.StartedAt = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(core::WriteSessionFile(file));
  }
  std::string file(const std::string& name, size_t size) {
    const std::string path = files.file(name);
    std::string data(size, '\0');
    // A fixed byte pattern, so the comparison after decoding catches any altered byte; it is not
    // real image data.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    EXPECT_TRUE(WriteFileAtomic(path, data, 0644));
    return path;
  }

  testing::TempDir home, files;
  ScopedEnv quorlaneHome{"QUORLANE_HOME", home.path()};
  ScopedEnv server{"ORVANTA_SERVER", ""};
  testing::ServiceProcess service;
  ToolContext context;
};

TEST_F(MediaTest, SmallImagesGoInlineAndEverythingElseIsUploaded) {
  struct Case {
    std::string name;
    size_t size;
    bool inlined;
    std::string mime, media;
  };
  // The inline limit is exclusive: kInlineImageLimit - 1 bytes goes inline and exactly
  // kInlineImageLimit is uploaded. Non-images are uploaded whatever their size.
  const std::vector<Case> cases = {
      {"shot.PNG", 500 * 1000, true, "image/png", "image"},
      {"edge.png", kInlineImageLimit - 1, true, "image/png", "image"},
      {"d.svg", 300, true, "image/svg+xml", "image"},
      {"limit.png", kInlineImageLimit, false, "image/png", "image"},
      {"my shot.mp4", 4000, false, "video/mp4", "video"},
      {"clip.mov", 10, false, "application/octet-stream", "other"},
  };
  size_t images = 0, uploads = 0;
  for (const auto& c : cases) {
    const std::string path = file(c.name, c.size);
    auto result = ShareMedia(context, path, "cap " + c.name);
    ASSERT_FALSE(result.isError) << c.name << ": " << result.text;
    if (c.inlined) {
      ++images;
      ASSERT_EQ(result.text.size(), std::string("Image queued for approval (id: 12345678)").size())
          << result.text;
      // "Image queued for approval (id: " is 31 characters, so the 8-character id starts at offset
      // 31.
      const std::string id = result.text.substr(31, 8);
      // Images and uploads both post metadata, so the test waits for the running total and checks
      // the newest post.
      auto posts = service.WaitForRequests("/api/lives/metadata", images + uploads);
      const Json record = posts.back()["bodyJson"];
      EXPECT_EQ(record["subtype"], "image_share");
      EXPECT_EQ(record["imageId"], id);
      EXPECT_EQ(record["sessionId"], "live0001");
      EXPECT_EQ(record["status"], "pending");
      EXPECT_EQ(record["caption"], "cap " + c.name);
      const std::string url = record["imageData"];
      const std::string prefix = "data:" + c.mime + ";base64,";
      ASSERT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
      // The data URL carries the file's exact bytes.
      EXPECT_EQ(decodeBase64(url.substr(prefix.size())), ReadFile(path).value_or(""));
      // Each inline image also reaches the control loop as an ImageQueuedMsg, so the loop's count
      // follows images only.
      auto messages = m_loop.WaitFor(images);
      ASSERT_EQ(messages.size(), images);
      auto* queued = std::get_if<core::ImageQueuedMsg>(&messages.back());
      ASSERT_NE(queued, nullptr);
      EXPECT_EQ(queued->Img.ImageID, id);
      EXPECT_EQ(queued->Img.ImageData, url);
    } else {
      ++uploads;
      const std::string media_id = "media-" + std::to_string(uploads);
      EXPECT_EQ(result.text, "Media queued for approval (id: " + media_id + ", type: " + c.media +
                                 ", size: " + std::to_string(c.size) + " bytes)");
      auto upload = service.WaitForRequests("/api/lives/media/upload", uploads).back();
      EXPECT_EQ(upload["bodySize"], c.size);
      EXPECT_EQ(upload["query"]["fileName"], c.name);
      EXPECT_EQ(upload["query"]["mimeType"], c.mime);
      EXPECT_EQ(upload["query"]["sessionId"], "live0001");
      EXPECT_EQ(upload["headers"]["content-type"], c.mime);
      // No token is set in this fixture, so the upload has no authorization header.
      EXPECT_FALSE(upload["headers"].contains("authorization"));
      auto posts = service.WaitForRequests("/api/lives/metadata", images + uploads);
      const Json record = posts.back()["bodyJson"];
      EXPECT_EQ(record["subtype"], "media_share");
      EXPECT_EQ(record["mediaId"], media_id);
      EXPECT_EQ(record["mediaType"], c.media);
      EXPECT_EQ(record["fileName"], c.name);
      EXPECT_NE(JsonStr(record, "url").find("/media/" + media_id), std::string::npos);
    }
  }
  // The second upload is "my shot.mp4", and its space is sent as + in the query string.
  const std::string target =
      service.Requests("/api/lives/media/upload")[1]["target"].get<std::string>();
  EXPECT_NE(target.find("fileName=my+shot.mp4"), std::string::npos) << target;
}

TEST_F(MediaTest, FailuresAreToolErrors) {
  const std::string big = file("big.pdf", 100);
  ::mkfifo(files.file("pipe.png").c_str(), 0600);
  auto run = [&](const std::string& path) { return ShareMedia(context, path, ""); };

  auto missing = run(files.file("nope.png"));
  EXPECT_TRUE(missing.isError);
  EXPECT_EQ(missing.text.rfind("Failed to read file: ", 0), 0u);
  auto fifo = run(files.file("pipe.png"));  // would block forever if read
  EXPECT_TRUE(fifo.isError);
  EXPECT_EQ(fifo.text.rfind("Failed to read file: ", 0), 0u);

  // Each scripted reply applies to one request only, so every share below gets its own answer.
  service.Script("reply", {{"path", "/api/lives/media/upload"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(run(big).text, "Upload failed");
  service.Script(
      "reply",
      {{"path", "/api/lives/media/upload"}, {"status", 200}, {"body", "not json"}, {"times", 1}});
  auto unparsable = run(big);
  EXPECT_TRUE(unparsable.isError);
  EXPECT_EQ(unparsable.text.rfind("Failed to parse upload response: ", 0), 0u);
  // A non-string mediaId and a non-string url are both parse errors.
  for (const char* body : {R"({"mediaId":12,"url":"/m/12"})", R"({"mediaId":"m1","url":["/m"]})"}) {
    service.Script(
        "reply",
        {{"path", "/api/lives/media/upload"}, {"status", 200}, {"body", body}, {"times", 1}});
    auto mistyped = run(big);
    EXPECT_TRUE(mistyped.isError) << body;
    EXPECT_EQ(mistyped.text.rfind("Failed to parse upload response: ", 0), 0u) << mistyped.text;
  }
  // None of the failed shares posted metadata.
  EXPECT_EQ(service.Requests("/api/lives/metadata").size(), 0u);  // nothing was shared

  writeSession("live0002", service.host());
  auto several = run(big);
  EXPECT_TRUE(several.isError);
  // With two sessions and none selected, the share fails and lists both ids.
  EXPECT_EQ(
      several.text,
      "multiple active sessions found (live0001, live0002). Use select_session to choose one");
  // Selecting a session settles the choice, and the share goes through.
  context.selectedSession = "live0002";
  EXPECT_FALSE(run(big).isError);
  EXPECT_EQ(service.Requests("/api/lives/metadata").size(), 1u);  // only the last share
}

// The zip leaves out node_modules, build directories, symlinks (so the outside secret is not
// followed), the fifo and the 20 MiB file. It keeps the empty b.txt.
TEST(DirectoryZipTest, LeavesOutDependenciesLargeFilesAndLinks) {
  testing::TempDir dir, outside;
  ASSERT_TRUE(MakeDirs(dir.file("node_modules/pkg"), 0755));
  ASSERT_TRUE(MakeDirs(dir.file("src/build"), 0755));
  ASSERT_TRUE(WriteFileAtomic(dir.file("node_modules/x.js"), "x", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir.file("src/a.txt"), "hello", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir.file("src/build/out.o"), "o", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir.file("b.txt"), "", 0644));
  ASSERT_TRUE(WriteFileAtomic(outside.file("secret"), "key", 0600));
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), dir.file("src/link").c_str()), 0);
  ASSERT_EQ(
      ::truncate((std::ofstream(dir.file("data.bin")), dir.file("data.bin")).c_str(), 20 << 20), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(zipNames(DirectoryZip(dir.path())), (std::vector<std::string>{"b.txt", "src/a.txt"}));

  testing::TempDir empty;
  // An empty directory yields an empty string, not an empty archive.
  EXPECT_EQ(DirectoryZip(empty.path()), "");
}

TEST(WorkspaceArchiveTest, GitRepositoriesSendTheCommittedTree) {
  testing::TempDir dir;
  // Ignoring the system config means only the -c options and the repository's own config apply.
  ScopedEnv noSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  auto git = [&](std::vector<std::string> args) {
    RunOptions options;
    options.argv = {"git", "-C", dir.path(), "-c", "user.name=T", "-c", "user.email=t@e"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto result = quorlane::Run(options);
    ASSERT_TRUE(result && result->ok()) << Join(args, " ");
  };
  git({"init", "-q"});
  ASSERT_TRUE(WriteFileAtomic(dir.file("kept.txt"), "k", 0644));
  git({"add", "kept.txt"});
  git({"commit", "-q", "-m", "c"});
  ASSERT_TRUE(WriteFileAtomic(dir.file("loose.txt"), "l", 0644));
  // In a repository only the committed tree is archived; the untracked loose.txt is left out.
  auto archive = BuildWorkspaceArchive(dir.path());
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(zipNames(*archive), (std::vector<std::string>{"kept.txt"}));

  // git archive runs the smudge filter; when it runs out of time, the directory (with the
  // loose file) is not zipped in its place.
  ASSERT_TRUE(WriteFileAtomic(dir.file(".gitattributes"), "* filter=slow\n", 0644));
  git({"add", ".gitattributes"});
  git({"commit", "-q", "-m", "slow"});
  git({"config", "filter.slow.smudge", "sleep 30; cat"});
  // The 500 ms limit is far below the filter's 30-second sleep.
  auto late = BuildWorkspaceArchive(dir.path(), std::chrono::milliseconds(500));
  // The timeout is returned as an error, with no fallback to zipping the directory.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message.rfind("git archive timed out", 0), 0u) << late.error().message;
}

TEST_F(MediaTest, StopSendsTheWorkspaceArchiveWithTheToken) {
  ScopedEnv token{"ORVANTA_TOKEN", "tok-1"};
  ScopedEnv autoGit{"ORVANTA_AUTO_GIT", ""};
  ScopedEnv pane{"TMUX_PANE", ""};
  ASSERT_TRUE(WriteFileAtomic(files.file("notes.txt"), "n", 0644));
  ::unlink(core::SessionFilePath("live0001").c_str());
  writeSession("ws000001", service.host(), files.path());
  context.workDir = files.path();
  std::vector<std::function<void()>> tasks;
  // Tasks are collected instead of started, so the archive upload happens only when the test runs
  // one.
  context.startTask = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
  auto result = stopBroadcast(context, "m", "success");
  EXPECT_FALSE(result.isError) << result.text;
  ASSERT_EQ(tasks.size(), 1u);
  // The PUT is sent only when this queued task runs.
  tasks[0]();
  auto puts = service.WaitForRequests("/api/lives/sessions/ws000001/workspace-archive", 1);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(puts[0]["headers"]["content-type"], "application/zip");
  EXPECT_EQ(puts[0]["headers"]["authorization"], "Bearer tok-1");
  // The files dir is not a git repository, so the archive is the directory's zip holding just
  // notes.txt.
  EXPECT_EQ(zipNames(decodeBase64(puts[0]["bodyBase64"].get<std::string>())),
            (std::vector<std::string>{"notes.txt"}));
}

}  // namespace
}  // namespace quorlane::mcp
