// The web root's files: the five fallbacks, content types, folders, and
// paths that try to leave the root.

#include <gtest/gtest.h>

#include "http-server/http_server_fixture.h"

namespace vantorix::testing {
namespace {

class StaticFilesTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    StartServer();
    CompleteFirstRun();
  }
};

TEST_F(StaticFilesTest, FilesAndTheirFallbacks) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string file;  // the fixture file whose bytes come back; empty for "Not Found"
  } cases[] = {
      {"/", 200, "text/html", "index.html"},
      {"/index.html", 200, "text/html", "index.html"},
      {"/index.js", 200, "application/javascript", "assets/index.js"},
      {"/vantorix-icon.png", 200, "image/x-icon", "favicon.ico"},
      {"/vantorix-logo.png", 200, "image/png", "Vantorix.png"},
      {"/settings/general", 200, "text/html", "index.html"},
      {"/missing.txt", 404, "text/plain", ""},
      {"/assets/index-OLD.js", 200, "application/javascript", "assets/index-NEW.js"},
      {"/assets/index-OLD.css", 200, "text/css", "assets/index-NEW.css"},
      {"/assets/sub/index-OLD.js", 200, "application/javascript", "assets/index-NEW.js"},
      {"/assets/index-OLD.map", 404, "text/plain", ""},
      {"/assets/logo.png", 404, "text/plain", ""},
      {"/assets/my-app-2-xyz.js", 200, "application/javascript", "assets/my-app-2-abc.js"},
      {"/LOGO.PNG", 200, "image/png", "LOGO.PNG"},
      {"/docs/guide.txt", 200, "application/octet-stream", "docs/guide.txt"},
      // Folders are never read: without a '.' the index answers, under
      // /assets/ the versioned-asset rule does.
      {"/assets", 200, "text/html", "index.html"},
      {"/docs", 200, "text/html", "index.html"},
      {"/assets/", 404, "text/plain", ""},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = Get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(answer.body, c.file.empty() ? "Not Found" : Fixture(c.file)) << c.path;
    EXPECT_EQ(answer.Header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0") << c.path;
  }
  const HttpAnswer empty = Get("/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("Content-Length"), "0");
}

// What HTTP/1.1 requires of the request line and of HEAD, on the wire.
TEST_F(StaticFilesTest, MalformedRequestLinesAndHeadAnswers) {
  const struct {
    const char* request;
    int status;
    bool has_body;
  } kCases[] = {
      {"GET\r\nHost: 127.0.0.1\r\n\r\n", 400, true},
      {"GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 505, true},
      {"HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, false},
      {"HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false},
  };
  for (const auto& c : kCases) {
    const HttpAnswer answer = RawRequest(port_, c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body.empty(), !c.has_body) << c.request << answer.body;
  }
  // The head of a HEAD answer is the GET answer's, its length included.
  const HttpAnswer head = RawRequest(port_, "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(Get("/health").body.size()));
}

TEST_F(StaticFilesTest, PathsLeavingTheWebRootAreNotFound) {
  // Something to find outside the root, next to it.
  std::ofstream(dir_.path() / "secret.txt") << "secret";
  std::filesystem::create_directory_symlink("/etc", ui_ / "etc-link");
  std::filesystem::create_symlink(dir_.path() / "secret.txt", ui_ / "secret-link");
  std::filesystem::create_symlink(ui_ / "index.html", ui_ / "alias.html");

  const std::string attempts[] = {
      "/../../etc/passwd",
      "/../secret.txt",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2e%2e/secret.txt",
      "/..%2Fx",
      "/..%2F..%2F..%2Fetc",
      "/assets/..%2F..%2Fsecret.txt",
      "/etc-link/passwd",
      "/secret-link",
      "/%5c..%5csecret.txt",  // backslashes are refused
      "/index.html%00.png",   // so is a NUL
      "/%0aindex.html",
  };
  for (const auto& path : attempts) {
    const HttpAnswer answer = Get(path, {"--path-as-is"});
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body, "Not Found") << path;
  }
  // An absolute-looking path is still below the root: here, nothing found.
  EXPECT_EQ(Get("//etc/passwd", {"--path-as-is"}).body, Fixture("index.html"));
  // ".." that stays inside the root is fine, and so is a link inside it.
  EXPECT_EQ(Get("/assets/../index.html", {"--path-as-is"}).body, Fixture("index.html"));
  EXPECT_EQ(Get("/alias.html").body, Fixture("index.html"));
  EXPECT_EQ(Get("/").status, 200);  // still serving
}

TEST_F(StaticFilesTest, TheNewestVersionedAssetWinsThenTheFirstName) {
  const auto assets = ui_ / "assets";
  std::ofstream(assets / "index-ZZZ.js") << "zzz";
  const auto stamp = std::filesystem::last_write_time(assets / "index-NEW.js");
  std::filesystem::last_write_time(assets / "index-ZZZ.js", stamp);
  EXPECT_EQ(Get("/assets/index-OLD.js").body, Fixture("assets/index-NEW.js"));  // same time: first name
  std::filesystem::last_write_time(assets / "index-ZZZ.js", stamp + std::chrono::seconds(60));
  EXPECT_EQ(Get("/assets/index-OLD.js").body, "zzz");  // newer: wins
  // Replaced files are served from the next request on.
  std::ofstream(ui_ / "index.html") << "replaced";
  EXPECT_EQ(Get("/").body, "replaced");
}

}  // namespace
}  // namespace vantorix::testing
