/*
 * Checks how built-in files are served in answer to asset requests, and how the shell's own pages
 * are recognised by address. Most tests send a request through the middleware and compare status,
 * body and headers with the embedded files, so they follow the files' content without copying it.
 * The rest call the template, path and address helpers directly. The same path rules show up
 * twice, once in the helper's own cases and once through the whole handler.
 */
#include "assets/assets.h"

#include <gtest/gtest.h>

#include "assets/embedded.h"

namespace cvl::assets {
namespace {

constexpr std::string_view kOrigin = "https://life.example.com";

// Returns the header's value, or an empty string when it is absent. The name is compared exactly,
// case included, and a repeated header fails the test while the last value is returned.
std::string Header(const host::AssetResponse& r, std::string_view name) {
  std::string found;
  int n = 0;
  for (auto& [k, v] : r.headers)
    if (k == name) {
      found = v;
      ++n;
    }
  EXPECT_LE(n, 1) << "header " << name << " set twice";
  return found;
}

class AssetsTest : public ::testing::Test {
 protected:
  AssetsTest() {
    auto a = FallbackAssets::New(std::string(kOrigin));
    EXPECT_TRUE(a.ok());
    // The next handler only counts its calls and returns an empty answer, so a request that slips
    // past the built-in files is visible in nextCalls.
    handler = a->Middleware([this](const host::AssetRequest&) {
      ++nextCalls;
      return host::AssetResponse{};
    });
  }
  host::AssetResponse Fetch(std::string method, std::string path, std::string query = "") {
    return handler({std::move(method), std::move(path), std::move(query)});
  }
  host::AssetHandler handler;
  int nextCalls = 0;
};

// A missing file fails the test but does not stop it; the caller goes on with an empty view.
std::string_view File(std::string_view path) {
  auto f = ReadBuiltIn(path);
  EXPECT_TRUE(f.has_value()) << path;
  return f.value_or("");
}

TEST(Embedded, HoldsTheBuiltInFilesSorted) {
  EXPECT_NE(File("offline/offline.js").find("location.replace"), std::string_view::npos);
  EXPECT_NE(File("theme/theme.css").find("--shell-accent"), std::string_view::npos);
  // A folder is not a file, and a path that climbs out of the embedded tree finds nothing.
  EXPECT_FALSE(ReadBuiltIn("offline").has_value());
  EXPECT_FALSE(ReadBuiltIn("../assets/assets.cc").has_value());
  auto files = EmbeddedFiles();
  // Strictly less, so two entries with the same path fail as well as two out of order.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

TEST_F(AssetsTest, ServesOnlyBuiltInFilesWhateverThePathLooksLike) {
  struct Case {
    std::string method, path;
    int status;
    std::string_view file;  // the expected body's built-in file, if any
  };
  // Two paths of 20,000 segments each, 60,000 and 40,000 bytes long. The first collapses to the
  // root before its file name; the second keeps its full depth and matches no route.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "/..";
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "/a";
  // Paths are decoded once and cleaned before they are matched. So /x/%2e%2e/theme.css becomes
  // /theme.css and is served, while /%252e%252e/theme.css keeps a segment named %2e%2e and gets
  // 404. The reserved /cvlhost prefix is tested on the cleaned path too: /a/../cvlhost/ipc is
  // refused, yet /cvlhostx is merely unknown. Methods are case-sensitive, so "get" gets 405.
  const Case cases[] = {
      {"GET", "/offline.css", 200, "offline/offline.css"},
      {"GET", "/OFFLINE.CSS", 200, "offline/offline.css"},
      {"GET", "/Theme.Css", 200, "theme/theme.css"},
      {"GET", "/tip/../offline.js", 200, "offline/offline.js"},
      {"GET", "/x/%2e%2e/theme.css", 200, "theme/theme.css"},
      {"GET", "/%2E%2E/%2e%2e/theme.css", 200, "theme/theme.css"},
      {"GET", "//theme.css", 200, "theme/theme.css"},
      {"GET", "/./theme.css/", 200, "theme/theme.css"},
      {"GET", "theme.css", 200, "theme/theme.css"},
      {"GET", "/%74heme.css", 200, "theme/theme.css"},
      {"GET", deep + "/theme.css", 200, "theme/theme.css"},
      {"HEAD", "/theme.css", 200, ""},
      {"GET", "/../../etc/passwd", 404, ""},
      {"GET", "/..%2f..%2fetc%2fpasswd", 404, ""},
      {"GET", "/offline/offline.css", 404, ""},  // the file's own name is no route
      {"GET", "/offline.html/../../offline/offline.html", 404, ""},
      {"GET", "/theme.css%00", 404, ""},
      {"GET", "/theme.css%zz", 404, ""},
      {"GET", "/%252e%252e/theme.css", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "", 404, ""},
      {"GET", wide, 404, ""},
      {"GET", "/cvlhost", 403, ""},
      {"GET", "/cvlhost/", 403, ""},
      {"GET", "/CVLHOST/runtime.js", 403, ""},
      {"GET", "/a/../cvlhost/ipc", 403, ""},
      {"GET", "/%63vlhost/x", 403, ""},
      {"POST", "/cvlhost/x", 403, ""},  // refused before the method is looked at
      {"GET", "/cvlhostx", 404, ""},
      {"POST", "/menu.html", 405, ""},
      {"POST", "/offline.html", 405, ""},
      {"get", "/theme.css", 405, ""},
      {"PUT", "/theme.css", 405, ""},
      {"OPTIONS", "/theme.css", 405, ""},
      {"DELETE", "/theme.css", 405, ""},
      {"", "/theme.css", 405, ""},
      {"GET\r\nX: y", "/theme.css", 405, ""},
  };
  for (const Case& c : cases) {
    // The path is cut to 80 characters, or the two long ones would flood a failure message.
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 80));
    auto r = Fetch(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.file.empty()) {
      EXPECT_EQ(r.body, File(c.file));
    }
    if (c.status == 200 && c.method == "HEAD") {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Not one request in the table, refused or unknown, is passed on to the next handler.
  EXPECT_EQ(nextCalls, 0);
}

TEST_F(AssetsTest, ErrorAnswersArePlainText) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    bool strictHeaders;  // the 403 and 405 answers go out before those headers are set
  };
  const Case cases[] = {
      {"GET", "/cvlhost/x", 403, "forbidden", false},
      {"PATCH", "/menu.html", 405, "method not allowed", false},
      {"GET", "/nothing.html", 404, "404 page not found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Fetch(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
    // Both sides are booleans: the header must be present exactly when strictHeaders is true.
    EXPECT_EQ(Header(r, "Content-Security-Policy").empty(), !c.strictHeaders);
    EXPECT_EQ(Header(r, "Cache-Control").empty(), !c.strictHeaders);
  }
}

TEST_F(AssetsTest, StrictHeadersOnEveryAnswerPastTheChecks) {
  // The connect-src entry is the origin the fixture passed to New; it lets the offline page reach
  // the site while the other sources stay local.
  const std::string csp =
      "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self'; "
      "connect-src https://life.example.com; base-uri 'none'; form-action 'none'";
  // /missing is in the list because a 404 must carry the same headers as a page.
  for (std::string path : {"/theme.css", "/offline.html", "/missing", "/menu.html"}) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method + " " + path);
      auto r = Fetch(method, path);
      EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
      EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(Header(r, "Content-Security-Policy"), csp);
    }
  }
}

TEST_F(AssetsTest, EveryStaticRouteServesItsBuiltInFile) {
  // Every file the table names is built in: a route that answers 500 is a page with a
  // hole in it.
  for (const StaticRoute& route : StaticRoutes()) {
    // The table is walked as it stands, so a route added later is covered without touching this
    // test.
    SCOPED_TRACE(route.route);
    auto file = ReadBuiltIn(route.file);
    ASSERT_TRUE(file.has_value()) << route.file << " is not built in";
    auto r = Fetch("GET", std::string(route.route));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *file);
    EXPECT_EQ(Header(r, "Content-Type"), route.content_type);
  }
}

TEST_F(AssetsTest, UpdateArtworkIsThe192PixelApplicationArtwork) {
  auto r = Fetch("GET", "/update-icon.png");
  ASSERT_EQ(r.status, 200);
  const std::string& png = r.body;
  // A PNG opens with an 8-byte signature and the IHDR chunk: 4 bytes of length, 4 of type, 13 of
  // data and 4 of checksum, 33 in all. The size check keeps the fixed offsets below within the
  // data.
  ASSERT_GT(png.size(), 33u);
  // The length is given explicitly so that exactly the eight signature bytes are compared.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  auto be32 = [&](size_t at) {
    // Through unsigned char first: 192 is the byte 0xC0, which a signed char would widen to a huge
    // number.
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(png[i])); };
    return b(at) << 24 | b(at + 1) << 16 | b(at + 2) << 8 | b(at + 3);
  };
  // IHDR's data starts at 16 with the width, then the height at 20, the bit depth at 24 and the
  // colour type at 25, where 6 means colour with alpha.
  EXPECT_EQ(be32(16), 192u);
  EXPECT_EQ(be32(20), 192u);
  EXPECT_EQ(png[25], 6) << "RGBA: the card shows through its corners";
}

TEST_F(AssetsTest, ShellPagesLoadOnlyWhatIsServedAndNothingTheirPolicyRefuses) {
  struct Page {
    std::string path;
    int references;  // the shared start, colours, style and script; the dialog's artwork
  };
  // The count is exact, so a reference added to a page needs its number raised here.
  for (const Page& p : {Page{"/menu.html", 4}, Page{"/tip.html", 4}, Page{"/update.html", 5}}) {
    const std::string& page = p.path;
    SCOPED_TRACE(page);
    auto r = Fetch("GET", page);
    ASSERT_EQ(r.status, 200);
    const std::string& html = r.body;
    // The shared start, the colours and the page's own style and script, all served.
    const std::string base = page.substr(0, page.size() - 5);
    for (std::string want :
         {std::string("/theme.css"), std::string("/shell.js"), base + ".css", base + ".js"}) {
      // Searched with its quotes, so a longer path that merely contains the name does not count.
      EXPECT_NE(html.find("\"" + want + "\""), std::string::npos) << want;
    }
    int references = 0;
    for (std::string attr : {"href=\"", "src=\""}) {
      // The scan resumes one character after each match, so each attribute is visited once.
      for (size_t at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
        const size_t from = at + attr.size();
        const std::string target = html.substr(from, html.find('"', from) - from);
        ++references;
        // The target goes to the handler exactly as written, so it must be a path that resolves
        // without help from a browser.
        EXPECT_EQ(Fetch("GET", target).status, 200) << target;
      }
    }
    EXPECT_EQ(references, p.references);
    // The policy allows scripts and styles from files only.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_EQ(html.find(" style="), std::string::npos);
    // This looks for inline handlers such as onclick, but it is a plain text search: a word
    // starting with "on" after a space, even in a comment, also fails it.
    EXPECT_EQ(html.find(" on"), std::string::npos);
  }
}

// Returns the attribute's raw text, entities included. The marker for a missing attribute can't
// equal an expected target, since those all start with a slash.
std::string DataTarget(const std::string& page) {
  const std::string key = "data-target=\"";
  auto at = page.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return page.substr(at, page.find('"', at) - at);
}

TEST_F(AssetsTest, OfflinePageTargetsOnlySitePaths) {
  struct Case {
    std::string query;
    std::string target;  // as it stands in the attribute
  };
  // The value is decoded once, then escaped for the attribute: 3%26tab%3Dnotes turns into
  // 3&tab=notes and is written 3&amp;tab=notes. The first "to" wins when there are two. A target
  // with a host, a scheme, dot segments, markup, no leading slash or a bad escape falls back to
  // "/", and the page is still served with 200.
  const Case cases[] = {
      {"", "/"},
      {"to=%2Flife%2F", "/life/"},
      {"to=/life/tasks?id=3%26tab%3Dnotes", "/life/tasks?id=3&amp;tab=notes"},
      {"to=%2Fa&to=%2Fb", "/a"},
      {"from=x&to=/c", "/c"},
      {"to=https%3A%2F%2Fevil.example%2F", "/"},
      {"to=%2F%2Fevil.example", "/"},
      {"to=/a/%2e%2e/b", "/"},
      {"to=/a%22%3E%3Cscript%3E", "/"},
      {"to=javascript:alert(1)", "/"},
      {"to=life", "/"},
      {"to=%zz", "/"},
      {"to=", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Fetch("GET", "/offline.html", c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(DataTarget(r.body), c.target);
  }
}

TEST_F(AssetsTest, OfflinePageContent) {
  // Asked for in capitals, so the route's case folding is covered for a rendered page too.
  auto r = Fetch("GET", "/OFFLINE.HTML", "to=%2Flife%2F");
  ASSERT_EQ(r.status, 200);
  const std::string& page = r.body;
  EXPECT_NE(page.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(page.find("data-origin=\"https://life.example.com\""), std::string::npos);
  // The page probes the site every 5 s.
  EXPECT_NE(page.find("data-probe-interval=\"5000\""), std::string::npos);
  EXPECT_NE(page.find("<title>连不上青柚盒</title>"), std::string::npos);
  EXPECT_NE(page.find("请检查这台电脑的网络。网络恢复后会自动回到刚才的页面。"), std::string::npos);
  EXPECT_NE(page.find("正在每 5 秒重试…"), std::string::npos);
  EXPECT_NE(page.find("role=\"status\""), std::string::npos);
  EXPECT_NE(page.find("aria-live=\"polite\""), std::string::npos);
  for (std::string_view button : {"data-command=\"window.minimise\" title=\"最小化\"",
                                  "data-command=\"window.toggle_maximise\" title=\"最大化或还原\"",
                                  "data-command=\"window.close\" title=\"关闭\""})
    EXPECT_NE(page.find(button), std::string::npos) << button;
  // No placeholder may survive rendering.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  // The strict policy allows no inline script or style.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);

  // HEAD must keep the page's status but drop the rendered body.
  auto head = Fetch("HEAD", "/offline.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(FallbackAssets, EscapesTheStartOriginInItsAttribute) {
  // The quote in this origin would close the attribute and start a new one if it were copied
  // unescaped.
  auto a = FallbackAssets::New("https://x.example\" onload=\"alert(1)'<>&");
  ASSERT_TRUE(a.ok());
  auto r = a->Serve({"GET", "/offline.html", ""});
  EXPECT_NE(
      r.body.find("data-origin=\"https://x.example&#34; onload=&#34;alert(1)&#39;&lt;&gt;&amp;\""),
      std::string::npos);
}

TEST(PageTemplate, RefusesBrokenTemplates) {
  // An unclosed placeholder and a name outside the given list are both refused at parsing, before
  // a page is ever rendered.
  EXPECT_FALSE(PageTemplate::Parse("<p>{{Target</p>", {"Target"}).ok());
  EXPECT_FALSE(PageTemplate::Parse("<p>{{Other}}</p>", {"Target"}).ok());
  auto t = PageTemplate::Parse("a{{Target}}b{{Target}}", {"Target"});
  ASSERT_TRUE(t.ok());
  // Values are matched to the names by position; one value fills both uses of Target and is
  // escaped each time.
  EXPECT_EQ(*t->Render({"<"}), "a&lt;b&lt;");
  // Too few values is an error, not an empty substitution.
  EXPECT_FALSE(t->Render({}).ok());
}

TEST(NormalisePath, CleansLikeAPath) {
  // Decoding comes before the slashes and dots are resolved: /%2F%2Fx becomes ///x and then /x,
  // and /a/%2E%2E climbs back to the root. Letters are lowered, a trailing slash goes, and
  // climbing above the root stays at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/A//B/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},
      {"/a/%2E%2E", "/"},
      {"/%2F%2Fx", "/x"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(NormalisePath(in), out) << in;
}

TEST(IsShellPage, AcceptsOnlyTheLocalOriginsPage) {
  const std::string page = std::string(host::kAssetScheme) + "://" + std::string(host::kAssetHost);
  struct Case {
    std::string address;
    bool ok;
  };
  // Scheme and host ignore case, but the path must match exactly, so capitals or a trailing slash
  // are refused here although the asset routes accept them. A query and fragment are ignored. A
  // port or a user part, even an empty one, disqualifies the address.
  const Case cases[] = {
      {page + "/menu.html", true},
      {page + "/menu.html?seq=3#x", true},
      {"CVL-ASSET://APP/menu.html", true},
      {page + "/menu.html/", false},
      {page + "/MENU.HTML", false},
      {page + "/tip.html", false},
      {"https://app/menu.html", false},
      {"cvl-asset://evil/menu.html", false},
      {"cvl-asset://app:8080/menu.html", false},
      {"cvl-asset://user@app/menu.html", false},
      {"cvl-asset://@app/menu.html", false},
      {"/menu.html", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPage(c.address, "/menu.html"), c.ok) << c.address;
  // Both addresses have to be the expected page; a foreign one or another local page in second
  // place is enough to refuse.
  EXPECT_TRUE(IsShellPage(page + "/menu.html", page + "/menu.html", "/menu.html"));
  EXPECT_FALSE(IsShellPage(page + "/menu.html", "https://life.example.com/", "/menu.html"));
  EXPECT_FALSE(IsShellPage(page + "/menu.html", page + "/offline.html", "/menu.html"));
}

}  // namespace
}  // namespace cvl::assets
