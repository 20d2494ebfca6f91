/*
 * Checks how a request path picks a handler and how the rest of the path becomes a file inside the
 * web folder. RoutePath adds a trailing slash. SelectRoute then matches the first segment against
 * the route table in order, folding only ASCII letter case, and falls back to the default route.
 * RelativeName drops the first segment and one more leading slash. FileInFolder resolves the name
 * against a folder and gives nothing for a result outside it. Two tests share one name table, so
 * names separated by backslashes, or by both kinds of separator, must lead to the same files as
 * names separated by slashes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/file_names.h"
#include "server/routes.h"

namespace pelvar::server {
namespace {

// The page server's table in its order, with handlers that only say who they are.
RouteTable NamedRoutes() {
  // Each named route's handler_name is its own segment, so a test can read which route was chosen.
  RouteTable routes;
  for (const char* segment : {"TFPWebModule1", "default.html", "desktop.jpg", "favicon.ico", "memo.txt"}) {
    routes.push_back(Route{segment, false, segment, {}});
  }
  // The default route has an empty segment and comes last; it takes any path that no named segment
  // takes.
  routes.push_back(Route{"", true, "ServePage", {}});
  return routes;
}

// An empty path stays empty. Any other path gets exactly one trailing slash, added only when
// missing, so a first segment is always followed by "/".
TEST(RoutingTest, RoutePathGetsATrailingSlash) {
  EXPECT_EQ(RoutePath(""), "");
  EXPECT_EQ(RoutePath("/desktop.jpg"), "/desktop.jpg/");
  EXPECT_EQ(RoutePath("/desktop.jpg/"), "/desktop.jpg/");
  EXPECT_EQ(RoutePath("*"), "*/");
}

TEST(RoutingTest, TableOfPaths) {
  struct Case {
    const char* path;  // the request's path, as the reader makes it
    const char* handler;
  };
  // The near misses ("/desktop.jpgx", "/desktop", "/TFPWebModule1x") show that a route needs the
  // whole first segment, not a prefix of it. A name in a later segment ("/a/desktop.jpg") does not
  // count.
  const std::vector<Case> cases = {
      {"", "ServePage"},  // "/" and "/?x=1"
      {"/index.html", "ServePage"},
      {"/a/desktop.jpg", "ServePage"},
      {"//desktop.jpg", "ServePage"},  // the first segment is empty
      {"/desktop.jpgx", "ServePage"},
      {"/desktop", "ServePage"},
      {"*", "ServePage"},
      {"/desktop.jpg", "desktop.jpg"},
      {"/DESKTOP.JPG", "desktop.jpg"},
      {"/Desktop.jpg/x", "desktop.jpg"},
      {"/desktop.jpg/", "desktop.jpg"},
      {"/memo.txt/desktop.jpg", "memo.txt"},
      {"/favicon.ico", "favicon.ico"},
      {"/default.html", "default.html"},
      {"/TFPWebModule1", "TFPWebModule1"},
      {"/tfpwebmodule1/x", "TFPWebModule1"},
      {"/TFPWebModule1x", "ServePage"},
  };
  const RouteTable routes = NamedRoutes();
  for (const Case& c : cases) {
    // Each path is given its trailing slash by RoutePath before selection.
    EXPECT_EQ(SelectRoute(routes, RoutePath(c.path)).handler_name, c.handler) << "path " << c.path;
  }
}

TEST(RoutingTest, CaseFoldingIsAsciiOnly) {
  RouteTable routes = {Route{"caf\xC3\xA9", false, "named", {}}, Route{"", true, "default", {}}};
  EXPECT_EQ(SelectRoute(routes, "/CAF\xC3\xA9/").handler_name, "named");
  // The two names differ only in their last non-ASCII byte, and the comparison folds only ASCII
  // letters, so this path falls to the default.
  EXPECT_EQ(SelectRoute(routes, "/CAF\xC3\x89/").handler_name, "default") << "non-ASCII letters are not folded";
}

TEST(RoutingTest, TheFirstMatchingRouteWins) {
  // The first two segments fold to the same name; the earlier one in the table is chosen.
  RouteTable routes = {Route{"a", false, "first", {}}, Route{"A", false, "second", {}}, Route{"", true, "default", {}}};
  EXPECT_EQ(SelectRoute(routes, "/a/").handler_name, "first");
}

TEST(RelativeNameTest, TableOfPaths) {
  struct Case {
    const char* path;
    const char* name;
  };
  // RelativeName keeps the letter case and any ".." as received. Whether the name stays in the
  // folder is judged later by FileInFolder.
  const std::vector<Case> cases = {
      {"/desktop.jpg", "desktop.jpg"},
      {"/DESKTOP.JPG", "DESKTOP.JPG"},  // the segment as received
      {"/memo.txt/desktop.jpg", "desktop.jpg"},
      {"/desktop.jpg/memo.txt", "memo.txt"},
      {"/desktop.jpg/sub/a.txt", "sub/a.txt"},
      {"/desktop.jpg/", ""},
      {"/desktop.jpg//", ""},  // one more leading "/" is removed
      {"/desktop.jpg//memo.txt", "memo.txt"},
      {"/desktop.jpg///memo.txt", "/memo.txt"},
      {"/desktop.jpg/../mirvo.ini", "../mirvo.ini"},
  };
  for (const Case& c : cases) EXPECT_EQ(RelativeName(c.path), c.name) << "path " << c.path;
}

// An empty file means that the name leads out of the folder.
struct NameCase {
  const char* name;
  std::optional<std::string> file;
};

// Names below the folder "/app/web/" and where they lead (nothing: out of
// the folder), written with "/"; the same with "\\" where it separates names.
const std::vector<NameCase>& NameCases() {
  // A function-local static, so both tests share one table built on first use.
  static const std::vector<NameCase> cases = {
      {"desktop.jpg", "/app/web/desktop.jpg"},
      {"sub/a.txt", "/app/web/sub/a.txt"},
      {"./sub/./a.txt", "/app/web/sub/a.txt"},
      {"sub//a.txt", "/app/web/sub/a.txt"},
      {"/memo.txt", "/app/web/memo.txt"},
      {"sub/../memo.txt", "/app/web/memo.txt"},
      {"../web/memo.txt", "/app/web/memo.txt"},  // leaves and comes back: judged by where it ends
      {".", "/app/web"},                         // the folder itself (no file: 404 later)
      {"sub/..", "/app/web"},
      {"../mirvo.ini", std::nullopt},
      {"..", std::nullopt},
      {"../web2/x", std::nullopt},
      {"../../../../etc/passwd", std::nullopt},
      {"sub/../../mirvo.ini", std::nullopt},
      {"//server/share/x", "/app/web/server/share/x"},  // no way to another root
  };
  return cases;
}

TEST(FileInFolderTest, TableOfNames) {
  // "." and ".." are folded first, and a result counts only when it is the folder itself or lies
  // below it. So "../web/memo.txt" passes, while "../web2/x" fails even though it starts with the
  // same letters.
  for (const NameCase& c : NameCases()) EXPECT_EQ(FileInFolder("/app/web/", c.name), c.file) << "name " << c.name;
  // Where "\\" is no separator it is a letter of a name.
  EXPECT_EQ(FileInFolder("/app/web/", WithSlashSeparators("..\\mirvo.ini", false)), "/app/web/..\\mirvo.ini");
  EXPECT_EQ(FileInFolder("/app/web/", WithSlashSeparators("sub\\a.txt", false)), "/app/web/sub\\a.txt");
}

TEST(FileInFolderTest, WhereABackslashSeparatesItLeadsWhereASlashDoes) {
  for (const NameCase& c : NameCases()) {
    std::string name = c.name;
    std::replace(name.begin(), name.end(), '/', '\\');
    EXPECT_EQ(FileInFolder("/app/web/", WithSlashSeparators(name, true)), c.file) << "name " << name;
    // Both separators mixed in one name.
    std::string mixed = c.name;
    // Replaces every second slash (the 2nd, 4th, and so on) with a backslash: n counts the slashes
    // seen, and n++ % 2 == 1 holds on odd counts before the increment. For example
    // "../../../../etc/passwd" becomes "../..\\../..\\etc/passwd".
    for (std::size_t i = 0, n = 0; i < mixed.size(); ++i) {
      if (mixed[i] == '/' && n++ % 2 == 1) mixed[i] = '\\';
    }
    EXPECT_EQ(FileInFolder("/app/web/", WithSlashSeparators(mixed, true)), c.file) << "name " << mixed;
  }
}

TEST(FileInFolderTest, AWindowsFolderKeepsItsRoot) {
  struct Case {
    const char* folder;
    const char* name;
    std::optional<std::string> file;
  };
  // A drive letter or a "//server/share" start is kept as the root. ".." cannot climb above the
  // given folder even where more levels exist above it.
  const std::vector<Case> cases = {
      {"C:/Users/Zoë/web/", "desktop.jpg", "C:/Users/Zoë/web/desktop.jpg"},
      {"C:/Users/Zoë/web/", "../web/memo.txt", "C:/Users/Zoë/web/memo.txt"},
      {"C:/Users/Zoë/web/", "../mirvo.ini", std::nullopt},
      {"C:/web/", "../../../../Windows/win.ini", std::nullopt},
      {"Z:/tmp/a b/web/", "sub/a.txt", "Z:/tmp/a b/web/sub/a.txt"},
      {"//server/share/web/", "memo.txt", "//server/share/web/memo.txt"},
      {"//server/share/web/", "../../other/x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileInFolder(c.folder, c.name), c.file) << "folder " << c.folder << ", name " << c.name;
  }
}

}  // namespace
}  // namespace pelvar::server
