// Files compiled into the program: the build step's table and the asset routes over it.

#include <gtest/gtest.h>

#include <optional>

#include "http_client.hpp"
#include "web/assets.hpp"
#include "web/embedded_files.hpp"
#include "http/server.hpp"
#include "web/router.hpp"

namespace corvanta::web {
// Declared outside the unnamed namespace on purpose: inside it, this would name a separate
// function local to the file, and the link would fail.
const FileTree& FixtureFiles();  // generated from tests/web/fixtures

namespace {

using corvanta::http::HttpLimits;
using corvanta::http::HttpServer;
using corvanta::http::HttpTimeouts;

using test::Client;
using test::Reply;

TEST(EmbeddedFiles, TheBuildStepKeepsEveryByteAndThePaths) {
  const FileTree& files = FixtureFiles();
  EXPECT_EQ(files.paths(), (std::vector<std::string>{"ui/assets/icons/all-bytes.png", "ui/assets/logo.svg",
                                                     "ui/empty.txt", "ui/page.html"}));
  const std::string_view* bin = files.find("ui/assets/icons/all-bytes.png");
  ASSERT_NE(bin, nullptr);
  ASSERT_EQ(bin->size(), 256u);
  // The cast matters where char is signed: byte 200 would otherwise read as -56 and not equal i.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>((*bin)[i]), i);
  // find answers a pointer so that an empty file (non-null, zero length) stays distinct from a
  // missing one (nullptr).
  const std::string_view* empty = files.find("ui/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*files.find("ui/page.html"), "<p>{{title}}</p>\n");
  EXPECT_EQ(files.find("ui/missing.html"), nullptr);

  // sub makes a tree whose paths start below the given directory. ui/page.html exists in the
  // parent, yet "../page.html" finds nothing here, so a subtree cannot be climbed out of.
  FileTree assets = files.sub("ui/assets");
  EXPECT_NE(assets.find("logo.svg"), nullptr);
  EXPECT_EQ(assets.find("../page.html"), nullptr);
  EXPECT_EQ(assets.list(""), (std::vector<std::string>{"icons", "logo.svg"}));
  EXPECT_TRUE(assets.is_directory("icons"));
  EXPECT_FALSE(assets.is_directory("logo.svg"));
  // An unknown directory gives an empty tree, not a failure.
  EXPECT_TRUE(files.sub("ui/nothing").paths().empty());

  // The program's own table is built by the same step (whatever files it holds today).
  auto builtin = BuiltinFiles().paths();
  for (const auto& p : builtin) {
    EXPECT_TRUE(p.starts_with("admin/ui/") || p.starts_with("public/ui/")) << p;
  }
}

// Members are destroyed in reverse order: running_ first, then server_, then router_, which the
// handler reaches through the captured this. Keep that order, and keep the object in place while
// it serves.
class AssetServer {
 public:
  AssetServer() {
    RegisterAssetRoutes(router_, "/assets/", FixtureFiles().sub("ui/assets"));
    // Port 0 lets the system choose a free port, so tests must ask port() for the real one.
    server_ = std::make_unique<HttpServer>("127.0.0.1:0", HttpTimeouts{}, HttpLimits{},
                                           as_request_handler([this](Context& ctx) { router_.dispatch(ctx); }));
    running_.emplace(*server_, [](HttpServer& s) { return s.Serve(); });
  }
  std::uint16_t port() const { return running_->port(); }

 private:
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::optional<test::Running<HttpServer>> running_;
};

TEST(AssetRoutes, ServeFilesListingsRedirectsAndMisses) {
  AssetServer s;
  Client c(s.port());
  Reply svg = c.get("/assets/logo.svg");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(svg.body, *FixtureFiles().find("ui/assets/logo.svg"));

  // HEAD reports the length GET would send, 256, but carries no body.
  Reply head = c.send(http::verb::head, "/assets/icons/all-bytes.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "image/png");
  EXPECT_EQ(head.header("Content-Length"), "256");
  EXPECT_TRUE(head.body.empty());

  Reply listing = c.get("/assets/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"icons/\">icons/</a>\n<a href=\"logo.svg\">logo.svg</a>\n</pre>\n");

  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/assets", 301, "/assets/"},          // the router's trailing-slash redirect
      {"/assets/icons", 301, "icons/"},      // a directory without its slash
      {"/assets/logo.svg/", 301, "../logo.svg"},
      {"/assets/missing.svg", 404, ""},
      {"/assets/nothing/", 404, ""},
      {"/assets/../page.html", 404, ""},
  };
  // The client hands redirects back unfollowed, so the 301 itself is checked. Relative locations
  // resolve against the request: "icons/" from /assets/icons gives /assets/icons/, and
  // "../logo.svg" from /assets/logo.svg/ gives /assets/logo.svg.
  for (const auto& k : cases) {
    Reply r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.header("Location"), k.location) << k.target;
  }
}

}  // namespace
}  // namespace corvanta::web
